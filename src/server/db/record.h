// The record layer's description of a table, written once for every table:
// the generated code of each table (tables.h, made at build time from
// schema.toml) is only data of these types plus one field accessor, and
// every operation works on a record through its TableDesc. A record is
// reached as `void*` here; the typed front ends cast once, at the edge,
// through RecordTraits.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "server/db/cache.h"
#include "server/db/hooks.h"
#include "server/db/link.h"
#include "sql/executor.h"

namespace rv::db {

// A JSON document as its text. The zero value is the empty text, which is
// not a document: sending it fails (see FieldParam).
struct Json {
  std::string text;
  friend bool operator==(const Json&, const Json&) = default;
};

// Whether the server's json type takes the text as a document: the grammar
// of JSON in UTF-8, numbers of any size, escapes checked for form only.
bool IsJsonText(std::string_view text);
// The end of the JSON value that starts at text[pos] (after blanks), by
// the same grammar, not checking UTF-8; nothing when there is no value
// there. Any depth is read without recursing.
std::optional<size_t> JsonValueEnd(std::string_view text, size_t pos);
// A JSON text without the blanks between its tokens, its tokens as they
// are.
std::string CompactJson(std::string_view text);

// The value kinds of columns. Nullability is a separate flag of the column;
// a text array has no list (NULL) as its zero whether or not its column
// allows NULL.
enum class ValueKind { kText, kInt16, kInt64, kBool, kTime, kJson, kTextArray };

// The field of one column in one record. The alternative follows from the
// column's kind and nullability (FieldMatches).
using FieldRef = std::variant<std::string*, std::optional<std::string>*, int16_t*,
                              std::optional<int16_t>*, int64_t*, std::optional<int64_t>*, bool*,
                              std::optional<bool>*, Time*, std::optional<Time>*, Json*,
                              std::optional<Json>*, std::optional<std::vector<std::string>>*>;

struct ColumnDesc {
  std::string_view name;   // as in SQL; also the mapper and serialisation key
  std::string_view field;  // the C++ member holding it
  ValueKind kind;
  bool nullable;
  bool has_default;  // the database fills it when an insert leaves it out
  bool key;
};

// Relation shapes; each has its own operation set.
enum class RelationShape {
  kToOneNullable,   // FK nullable on this side: setter and remover
  kToOne,           // FK NOT NULL on this side: setter only
  kToManyNullable,  // FK nullable on the other side: Add, Set, Remove
  kToMany,          // FK NOT NULL on the other side: Add only
  kManyToMany,      // through a link table
};

struct TableDesc;

// One relation as data; the relation algorithms read nothing else.
struct RelationDesc {
  std::string_view name;  // CRBy, CRByOrganizations
  RelationShape shape;
  // To-one: this table's FK column; to-many: the other table's FK column;
  // many-to-many: empty.
  std::string_view column;
  std::string_view other_table;
  // The column the FK refers to: the other table's for to-one, this
  // table's for to-many and many-to-many.
  std::string_view referenced_column;
  // The relation on the other side that points back (its field in the
  // other record's loaded-relations record).
  std::string_view back_reference;
  // Many-to-many only: the link table and its columns for this side and
  // the other; this side inserts (link_column, link_other_column).
  std::string_view link_table;
  std::string_view link_column;
  std::string_view link_other_column;
  // The other table's description.
  const TableDesc* other = nullptr;
};

// Which members beyond the single-record family a table has.
struct Capabilities {
  bool query = false;  // query starter and query object
  bool list = false;   // list operations
};

struct InsertCacheEntry {
  std::string query;
  std::string ret_query;           // never set: no operation re-reads after inserting
  std::vector<int> value_mapping;  // column index bound at each placeholder
  std::vector<int> ret_mapping;    // column index receiving each returned column
};

struct UpdateCacheEntry {
  std::string query;
  std::vector<int> value_mapping;  // set columns, then key columns
};

// What start-up makes per table and the operations fill. The mappings are
// only read once PrepareTable has run; the caches guard themselves.
struct TableState {
  std::map<std::string, int, std::less<>> column_mapping;  // column name -> index
  std::vector<int> key_mapping;                            // keyColumns -> index
  StatementCache<InsertCacheEntry> insert_cache;
  StatementCache<UpdateCacheEntry> update_cache;
  StatementCache<InsertCacheEntry> upsert_cache;
  HookLists hooks;
  bool prepared = false;
};

// What asking for a record's loaded-relations record does when it has none.
enum class WhenAbsent : uint8_t { kNull, kCreate };

struct TableDesc {
  std::string_view table;               // organizations
  std::string_view record;              // Organization
  std::string_view alias;               // organization: the record with a lower-case first letter
  std::string_view plural;              // Organizations: the query starter's name
  std::string_view slice;               // OrganizationSlice
  std::string_view query;               // organizationQuery
  std::span<const ColumnDesc> columns;  // tableColumns order
  std::span<const int> required;        // requiredColumns, as column indices
  std::span<const int> defaulted;       // defaultedColumns
  std::span<const int> keys;            // keyColumns
  Capabilities capabilities;
  std::span<const RelationDesc> relations;
  // The field of column `index` in a record of this table.
  FieldRef (*field)(void* record, int index);
  // A new record with every field at its zero value.
  std::shared_ptr<void> (*make)();
  // Replaces the record `to` by a copy of `from`, loaded relations included.
  void (*assign)(void* to, const void* from);
  // The record's loaded-relations record (R); when it is absent, made empty
  // first (WhenAbsent::kCreate) or nullptr.
  void* (*loaded)(void* record, WhenAbsent absent);
  // Field `relation` (index into relations) of a loaded-relations record.
  RelationSlot (*slot)(void* loaded, int relation);
  // The record's SharedRecord part (its ownership and alive token).
  const SharedRecord& (*base)(const void* record);
  TableState* state;
};

// The record type behind a table: specialised by the generated code.
template <typename Rec>
struct RecordTraits;

template <typename Rec>
const TableDesc& TableOf() {
  return RecordTraits<Rec>::Table();
}

// The field for reading only; the record is not changed through it.
inline FieldRef ReadField(const TableDesc& t, const void* record, int index) {
  return t.field(const_cast<void*>(record), index);
}

// Whether the field type is the one the column's kind and nullability give.
bool FieldMatches(const FieldRef& field, ValueKind kind, bool nullable);
// Whether the field holds its kind's zero: the empty text, 0, false, the
// zero time, the empty document, an absent optional or no list. A present
// optional is never zero, even when it holds its type's zero.
bool IsZero(const FieldRef& field);
// The statement parameter of the field: times as RFC 3339 text with their
// offset, text arrays as the array literal, absent values as NULL. A
// non-null JSON document that does not parse fails before anything is sent;
// a nullable one is sent as it is.
Result<sql::Value> FieldParam(const FieldRef& field);
// Copies one field into another of the same kind: the same field of
// another record, or a key into a foreign key, where a nullable one becomes
// present and an absent one gives the plain field its zero.
void CopyField(const FieldRef& from, const FieldRef& to);
// Reads column `index` of the current row into the field of column
// `column` of the record. NULL gives an absent optional (or no list); into
// a non-null field it fails, for JSON with "incompatible type for json";
// a NULL element of a list fails naming the column and the table.
Result<void> ScanField(const TableDesc& t, void* record, int column, const sql::Rows& rows,
                       int index);

// The index of a column by name through the table's column mapping, or
// nothing. Needs PrepareTable.
std::optional<int> ColumnIndex(const TableDesc& t, std::string_view name);
// Fails with "unknown column %q" for the first name that is no column.
Result<void> CheckColumns(const TableDesc& t, std::span<const std::string> names);

// Builds the table's column and key mappings and gives it empty caches and
// hook lists. Start-up runs it for the registered tables; tests run it for
// their own.
void PrepareTable(const TableDesc& t);

}  // namespace rv::db
