#include "server/db/relations.h"

#include <set>
#include <unordered_map>

#include "base/call_stack.h"
#include "base/format.h"
#include "server/db/context_marks.h"
#include "server/db/errors.h"
#include "server/db/hooks.h"
#include "server/db/ops.h"
#include "server/db/statements.h"

namespace rv::db {

std::string TypeName(const std::type_info& type) { return Demangled(type.name()); }

std::optional<int> RelationIndex(const TableDesc& t, std::string_view name) {
  for (size_t i = 0; i < t.relations.size(); ++i) {
    if (t.relations[i].name == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

namespace {

bool IsToOne(RelationShape s) {
  return s == RelationShape::kToOneNullable || s == RelationShape::kToOne;
}

// The relation and both tables, with the relation on the other side that
// points back (the generator checks that it exists).
struct Side {
  const TableDesc& t;
  const RelationDesc& rel;
  const TableDesc& other;
  int index;
  int back;

  Side(const TableDesc& table, int i)
      : t(table),
        rel(table.relations[i]),
        other(*rel.other),
        index(i),
        back(RelationIndex(other, rel.back_reference).value_or(-1)) {}
  // The column of this table whose value the other side holds (to-many,
  // many-to-many: this table's key) and the other table's column that this
  // side's foreign key or link refers to.
  std::string_view OwnKey() const { return rel.referenced_column; }
  std::string_view OtherKey() const {
    return IsToOne(rel.shape) ? rel.referenced_column : other.relations[back].referenced_column;
  }
  RelationSlot Slot(void* record) const {
    return t.slot(t.loaded(record, WhenAbsent::kCreate), index);
  }
  RelationSlot BackSlot(void* other_record) const {
    return other.slot(other.loaded(other_record, WhenAbsent::kCreate), back);
  }
};

FieldRef Field(const TableDesc& t, void* record, std::string_view column) {
  // Descriptions name only columns of their tables (checked when generated).
  return t.field(record, ColumnIndex(t, column).value());
}

// The column's value as a parameter. Relation columns are keys and foreign
// keys, never JSON, so the parameter cannot fail.
sql::Value ColumnValue(const TableDesc& t, const void* record, std::string_view column) {
  return FieldParam(Field(t, const_cast<void*>(record), column)).value();
}
// The column's value in text form, nothing for an absent one: two keys
// match when both are present and their texts are equal.
std::optional<std::string> ColumnText(const TableDesc& t, const void* record,
                                      std::string_view column) {
  return sql::ParamText(ColumnValue(t, record, column));
}

template <typename T>
struct Plain {
  using type = T;
};
template <typename T>
struct Plain<std::optional<T>> {
  using type = T;
};

// Makes a nullable field absent.
void ClearField(const FieldRef& field) {
  std::visit(
      [](auto* f) {
        using F = std::remove_pointer_t<decltype(f)>;
        if constexpr (!std::is_same_v<F, typename Plain<F>::type>) *f = std::nullopt;
      },
      field);
}

}  // namespace

// The link back to a record, which never owns it.
AnyLink BackLink(const TableDesc& t, void* record) {
  return AnyLink::Unowning(t.base(record), record);
}

namespace {

// The link from a record to `other` that a setter or adder makes: strong,
// unless `other` already owns the record through the relation's other side
// (it was linked from there first), where a second strong link would make
// a cycle that nothing frees. Loaders need no such test: the records they
// read are new and link back weakly.
AnyLink ForwardLink(const Side& s, const void* record, const std::shared_ptr<void>& other) {
  void* loaded = s.other.loaded(other.get(), WhenAbsent::kNull);
  if (loaded && s.other.slot(loaded, s.back).Owns(record)) return AnyLink::Weak(other);
  return AnyLink::Strong(other);
}

// Enters the record in `other`'s field of the relation's other side: a
// list gets one entry more; a to-one field points at the record, unless it
// already owns that very record, which it then keeps owning.
void LinkBack(const Side& s, void* other, void* record) {
  RelationSlot back = s.BackSlot(other);
  if (back.many) {
    back.many->push_back(BackLink(s.t, record));
  } else if (!back.Owns(record)) {
    *back.one = BackLink(s.t, record);
  }
}

// The family's error for an absent record or list given to operation
// `op` of the relation (the record type is the one that is missing).
// Nothing has been sent or changed when it is returned.
Error Absent(const TableDesc& missing, std::string_view op, const RelationDesc& rel) {
  return Errorf("models: no %s provided for %s%s", missing.record, op, rel.name).WithStack();
}
bool AnyAbsent(std::span<const std::shared_ptr<void>> others) {
  for (const auto& o : others) {
    if (!o) return true;
  }
  return false;
}

// Runs a statement whose rows are not read (the setters' own statements).
Result<void> ExecPrinted(const Context& ctx, sql::Executor& ex, const std::string& query,
                         std::span<const sql::Value> args) {
  DebugPrint(ctx, query, args, ArgsForm::kList);
  RV_TRY(ex.Exec(ctx, query, args));
  return {};
}

// The texts of one loader, by shape.
struct LoaderTexts {
  std::string query, bind, close, iteration, scan, row;
};
LoaderTexts TextsOf(const Side& s) {
  const std::string table(s.other.table);
  if (IsToOne(s.rel.shape)) {
    const std::string record(s.other.record);
    return {"failed to eager load " + record,
            "failed to bind eager loaded slice " + record,
            "failed to close results of eager load for " + table,
            "error occurred during iteration of eager loaded relations for " + table,
            {},
            {}};
  }
  return {"failed to eager load " + table,
          "failed to bind eager loaded slice " + table,
          "failed to close results in eager load on " + table,
          "error occurred during iteration of eager loaded relations for " + table,
          "failed to scan eager loaded results for " + table,
          "failed to plebian-bind eager loaded slice " + table};
}

// What a loader read: the records and, for many-to-many, the link column
// of each row.
struct Loaded {
  std::vector<std::shared_ptr<void>> records;
  std::vector<std::string> links;
};

// Reads the rows of a to-one or to-many loader by column name.
Result<Loaded> ReadByName(const Side& s, const LoaderTexts& texts, sql::Rows& rows) {
  Loaded out;
  std::optional<Error> rows_error;
  auto bound = [&]() -> Result<void> {
    const std::vector<std::string> names = RV_TRY(rows.ColumnNames());
    const std::vector<std::optional<int>> fields = ResultFields(s.other, names);
    while (true) {
      auto next = rows.Next();
      if (!next) {
        rows_error = next.error();
        return {};
      }
      if (!*next) return {};
      out.records.push_back(RV_TRY(BindRow(s.other, rows, fields)));
    }
  }();
  if (!bound) {
    rows.Close();
    return Fail(WrapText(texts.bind, bound.error()));
  }
  if (auto closed = rows.TryClose(); !closed) return Fail(WrapText(texts.close, closed.error()));
  if (rows_error) return Fail(WrapText(texts.iteration, *rows_error));
  return out;
}

// Reads the rows of a many-to-many loader by position: the other table's
// columns, then the link column.
Result<Loaded> ReadByPosition(const Side& s, const LoaderTexts& texts, sql::Rows& rows) {
  Loaded out;
  std::optional<Error> rows_error;
  const int columns = static_cast<int>(s.other.columns.size());
  while (true) {
    auto next = rows.Next();
    if (!next) {
      rows_error = next.error();
      break;
    }
    if (!*next) break;
    std::shared_ptr<void> rec = s.other.make();
    auto scanned = [&]() -> Result<std::string> {
      for (int i = 0; i < columns; ++i) RV_TRY(ScanField(s.other, rec.get(), i, rows, i));
      return sql::ScanText(rows, columns);
    }();
    if (!scanned) {
      rows.Close();
      return Fail(WrapText(texts.scan, scanned.error()));
    }
    if (auto after = rows.Err(); !after) {
      rows.Close();
      return Fail(WrapText(texts.row, after.error()));
    }
    out.records.push_back(std::move(rec));
    out.links.push_back(std::move(*scanned));
  }
  if (auto closed = rows.TryClose(); !closed) return Fail(WrapText(texts.close, closed.error()));
  if (rows_error) return Fail(WrapText(texts.iteration, *rows_error));
  return out;
}

// Keys, none of them absent, as one text array parameter.
sql::Value KeyArray(std::span<const sql::Value> keys) {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const sql::Value& k : keys) texts.push_back(sql::ParamText(k).value_or(""));
  return sql::TextArrayParam(texts);
}

// The loader's condition over its keys: `<path> IN ($1,$2,...)`, or, as
// one array parameter of the keys' kind, `<path> = ANY($1)` for more keys
// than a statement can bind. Either is one statement, so the caller's
// modifiers (limits, order) act on the whole load alike.
QueryMod KeysIn(const std::string& path, std::vector<sql::Value> keys,
                std::optional<ValueKind> as_array) {
  using detail::DescriptionSql;
  if (!as_array) return qm::WhereIn(DescriptionSql(path + " in ?"), std::move(keys));
  // The keys are present: absent ones were left out of the set.
  return qm::Where(
      DescriptionSql(QuoteIdentifier(path) + " = ANY(?" + std::string(ArrayCast(*as_array)) + ")"),
      {KeyArray(keys)});
}

// The loader's statement over the distinct keys. Its clauses are built
// from description constants only, so they take the record layer's own
// path past the literal-only modifiers.
Query LoaderQuery(const Side& s, std::vector<sql::Value> keys, std::span<const QueryMod> mods,
                  std::optional<ValueKind> as_array) {
  using detail::DescriptionSql;
  std::vector<QueryMod> all;
  const std::string other(s.other.table);
  switch (s.rel.shape) {
    case RelationShape::kToOneNullable:
    case RelationShape::kToOne:
      all.push_back(qm::From(DescriptionSql(other)));
      all.push_back(
          KeysIn(other + "." + std::string(s.rel.referenced_column), std::move(keys), as_array));
      break;
    case RelationShape::kToManyNullable:
    case RelationShape::kToMany:
      all.push_back(qm::From(DescriptionSql(other)));
      all.push_back(KeysIn(other + "." + std::string(s.rel.column), std::move(keys), as_array));
      break;
    case RelationShape::kManyToMany: {
      const std::string qother = QuoteName(other);
      std::string list;
      for (const ColumnDesc& c : s.other.columns) {
        list += qother + "." + QuoteName(c.name) + ", ";
      }
      list += "\"a\"." + QuoteName(s.rel.link_column);
      all.push_back(qm::Select({DescriptionSql(list)}));
      all.push_back(qm::From(DescriptionSql(qother)));
      all.push_back(qm::InnerJoin(DescriptionSql(
          QuoteName(s.rel.link_table) + " as \"a\" on " + qother + "." + QuoteName(s.OtherKey()) +
          " = \"a\"." + QuoteName(s.rel.link_other_column))));
      all.push_back(KeysIn("\"a\"." + QuoteName(s.rel.link_column), std::move(keys), as_array));
      break;
    }
  }
  all.insert(all.end(), mods.begin(), mods.end());
  return NewQuery(all);
}

// The positions of records by the text of their column, each text naming
// the first record that holds it; absent values name none. Matching loaded
// records to their owners through it keeps an eager load linear.
using FirstByText = std::unordered_map<std::string, size_t>;
template <typename Records>
FirstByText IndexByText(const TableDesc& t, const Records& records, std::string_view column) {
  FirstByText out;
  out.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const void* r = std::to_address(records[i]);
    if (std::optional<std::string> text = ColumnText(t, r, column)) out.try_emplace(*text, i);
  }
  return out;
}
std::optional<size_t> Lookup(const FirstByText& index, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto it = index.find(*text);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

Result<void> LoadOn(const Side& s, const Context& ctx, sql::Executor& ex, bool single,
                    std::span<void* const> records, std::span<const QueryMod> mods) {
  const bool to_one = IsToOne(s.rel.shape);
  // The key of each record: its foreign key (to-one) or its own key.
  const std::string_view local_key = to_one ? s.rel.column : s.OwnKey();
  std::vector<sql::Value> keys;
  std::set<std::string> seen;
  for (void* r : records) {
    s.t.loaded(r, WhenAbsent::kCreate);
    sql::Value v = ColumnValue(s.t, r, local_key);
    std::optional<std::string> text = sql::ParamText(v);
    if (text && seen.insert(*text).second) keys.push_back(std::move(v));
  }
  if (keys.empty()) return {};

  const LoaderTexts texts = TextsOf(s);
  // Each key is one parameter of the list form, beside those the caller's
  // modifiers bind; past the limit the keys go as one array instead.
  BuiltQuery q = BuildQuery(LoaderQuery(s, keys, mods, std::nullopt));
  if (q.args.size() > kMaxStatementParams) {
    const ValueKind kind = s.t.columns[ColumnIndex(s.t, local_key).value()].kind;
    q = BuildQuery(LoaderQuery(s, std::move(keys), mods, kind));
  }
  DebugPrint(ctx, q.text, q.args, ArgsForm::kList);
  auto queried = ex.Query(ctx, q.text, q.args);
  if (!queried) return Fail(WrapText(texts.query, queried.error()));
  const Loaded loaded =
      RV_TRY(s.rel.shape == RelationShape::kManyToMany ? ReadByPosition(s, texts, **queried)
                                                       : ReadByName(s, texts, **queried));
  if (HasHooks(s.other, HookPoint::kAfterSelect)) {
    for (const auto& rec : loaded.records) {
      RV_TRY(RunHooks(s.other, HookPoint::kAfterSelect, ctx, ex, rec.get()));
    }
  }

  if (to_one) {
    // Each record takes the first loaded record (single: whatever its key)
    // and joins its back list.
    const FirstByText by_key =
        single ? FirstByText{} : IndexByText(s.other, loaded.records, s.rel.referenced_column);
    for (void* r : records) {
      std::shared_ptr<void> found;
      if (single) {
        if (!loaded.records.empty()) found = loaded.records.front();
      } else if (auto at = Lookup(by_key, ColumnText(s.t, r, s.rel.column))) {
        found = loaded.records[*at];
      }
      if (!found) continue;
      *s.Slot(r).one = AnyLink::Strong(found);
      LinkBack(s, found.get(), r);
    }
    return {};
  }

  const bool m2m = s.rel.shape == RelationShape::kManyToMany;
  if (single) {
    void* owner = records.front();
    LinkListRef list = *s.Slot(owner).many;
    list.clear();
    for (const auto& rec : loaded.records) {
      list.push_back(AnyLink::Strong(rec));
      LinkBack(s, rec.get(), owner);
    }
    return {};
  }
  const FirstByText owners = IndexByText(s.t, records, s.OwnKey());
  for (size_t i = 0; i < loaded.records.size(); ++i) {
    const auto& rec = loaded.records[i];
    const std::optional<std::string> key = m2m ? std::optional<std::string>(loaded.links[i])
                                               : ColumnText(s.other, rec.get(), s.rel.column);
    const std::optional<size_t> at = Lookup(owners, key);
    if (!at) continue;
    void* owner = records[*at];
    s.Slot(owner).many->push_back(AnyLink::Strong(rec));
    LinkBack(s, rec.get(), owner);
  }
  return {};
}

// The first entry of the list whose record's column holds `text`, or npos.
size_t FindByKey(const LinkListRef& list, const TableDesc& t, std::string_view column,
                 const std::optional<std::string>& text) {
  for (size_t i = 0; i < list.size(); ++i) {
    std::shared_ptr<void> p = list[i].GetAny();
    if (p && ColumnText(t, p.get(), column) == text) return i;
  }
  return LinkListRef::npos;
}

// Many-to-many: each given record's list of this side loses the entry whose
// key is own_key (the owner is matched by key, not by identity).
void DropFromBackLists(const Side& s, const TableDesc& t,
                       std::span<const std::shared_ptr<void>> others, const sql::Value& own_key) {
  const std::optional<std::string> own_text = sql::ParamText(own_key);
  for (const auto& o : others) {
    void* loaded = s.other.loaded(o.get(), WhenAbsent::kNull);
    if (!loaded) continue;
    LinkListRef back = *s.other.slot(loaded, s.back).many;
    if (size_t i = FindByKey(back, t, s.OwnKey(), own_text); i != LinkListRef::npos) {
      back.SwapRemove(i);
    }
  }
}

}  // namespace

Query RelationQuery(const TableDesc& t, int rel, const void* record,
                    std::span<const QueryMod> mods) {
  const Side s(t, rel);
  switch (s.rel.shape) {
    case RelationShape::kToOneNullable:
    case RelationShape::kToOne:
      return ToOneRelationQuery(s.other, s.rel, ColumnValue(t, record, s.rel.column), mods);
    case RelationShape::kToManyNullable:
    case RelationShape::kToMany:
      return ToManyRelationQuery(s.other, s.rel, ColumnValue(t, record, s.OwnKey()), mods);
    case RelationShape::kManyToMany: {
      std::vector<QueryMod> all(mods.begin(), mods.end());
      const std::string link = QuoteName(s.rel.link_table);
      // Description constants only: the record layer's own path.
      all.push_back(qm::InnerJoin(detail::DescriptionSql(
          link + " on " + QuoteName(s.other.table) + "." + QuoteName(s.OtherKey()) + " = " + link +
          "." + QuoteName(s.rel.link_other_column))));
      all.push_back(
          qm::Where(detail::DescriptionSql(link + "." + QuoteName(s.rel.link_column) + "=?"),
                    {ColumnValue(t, record, s.OwnKey())}));
      return TableQuery(s.other, all);
    }
  }
  return {};
}

Result<void> LoadRelation(const TableDesc& t, int rel, const Context& ctx, sql::Executor& ex,
                          bool single, const LoadTarget& target, std::span<const QueryMod> mods) {
  if (target.error) return Fail(*target.error);
  if (target.absent) return Fail(Absent(t, "Load", t.relations[rel]));
  return LoadOn(Side(t, rel), ctx, ex, single, target.records, mods);
}

Result<void> SetToOne(const TableDesc& t, int rel, const Context& ctx, sql::Executor& ex,
                      void* record, bool insert, const std::shared_ptr<void>& other) {
  const Side s(t, rel);
  if (!other) return Fail(Absent(s.other, "Set", s.rel));
  if (insert) {
    if (auto inserted = InsertRecord(s.other, ctx, ex, other.get(), ColumnChoice::Infer());
        !inserted) {
      return Fail(WrapText("failed to insert into foreign table", inserted.error()));
    }
  }
  std::vector<sql::Value> args = {ColumnValue(s.other, other.get(), s.rel.referenced_column)};
  for (sql::Value& v : KeyValues(t, record)) args.push_back(std::move(v));
  if (auto done = ExecPrinted(ctx, ex, SetColumnStatement(t, s.rel.column), args); !done) {
    return Fail(WrapText("failed to update local table", done.error()));
  }
  CopyField(Field(s.other, other.get(), s.rel.referenced_column), Field(t, record, s.rel.column));
  *s.Slot(record).one = ForwardLink(s, record, other);
  LinkBack(s, other.get(), record);
  return {};
}

Result<void> RemoveToOne(const TableDesc& t, int rel, const Context& ctx, sql::Executor& ex,
                         void* record, void* other) {
  const Side s(t, rel);
  ClearField(Field(t, record, s.rel.column));
  const Outcome<int64_t> updated =
      UpdateRecord(t, ctx, ex, record, ColumnChoice::Whitelist({std::string(s.rel.column)}));
  if (!updated.ok()) return Fail(WrapText("failed to update local table", *updated.error));
  if (void* loaded = t.loaded(record, WhenAbsent::kNull)) t.slot(loaded, rel).one->Reset();
  if (other) {
    if (void* loaded = s.other.loaded(other, WhenAbsent::kNull)) {
      LinkListRef list = *s.other.slot(loaded, s.back).many;
      if (size_t i = list.Find(record); i != LinkListRef::npos) list.SwapRemove(i);
    }
  }
  return {};
}

Result<void> AddRelated(const TableDesc& t, int rel, const Context& ctx, sql::Executor& ex,
                        void* record, bool insert, std::span<const std::shared_ptr<void>> others) {
  const Side s(t, rel);
  if (AnyAbsent(others)) return Fail(Absent(s.other, "Add", s.rel));
  const sql::Value own = ColumnValue(t, record, s.OwnKey());
  if (s.rel.shape == RelationShape::kManyToMany) {
    if (insert) {
      for (const auto& o : others) {
        if (auto inserted = InsertRecord(s.other, ctx, ex, o.get(), ColumnChoice::Infer());
            !inserted) {
          return Fail(WrapText("failed to insert into foreign table", inserted.error()));
        }
      }
    }
    const std::string query = "insert into " + QuoteName(s.rel.link_table) + " (" +
                              QuoteName(s.rel.link_column) + ", " +
                              QuoteName(s.rel.link_other_column) + ") values ($1, $2)";
    for (const auto& o : others) {
      const sql::Value args[] = {own, ColumnValue(s.other, o.get(), s.OtherKey())};
      if (auto done = ExecPrinted(ctx, ex, query, args); !done) {
        return Fail(WrapText("failed to insert into join table", done.error()));
      }
    }
  } else {
    const FieldRef key = Field(t, record, s.OwnKey());
    for (const auto& o : others) {
      const FieldRef fk = Field(s.other, o.get(), s.rel.column);
      if (insert) {
        CopyField(key, fk);
        if (auto inserted = InsertRecord(s.other, ctx, ex, o.get(), ColumnChoice::Infer());
            !inserted) {
          return Fail(WrapText("failed to insert into foreign table", inserted.error()));
        }
        continue;
      }
      std::vector<sql::Value> args = {own};
      for (sql::Value& v : KeyValues(s.other, o.get())) args.push_back(std::move(v));
      if (auto done = ExecPrinted(ctx, ex, SetColumnStatement(s.other, s.rel.column), args);
          !done) {
        return Fail(WrapText("failed to update foreign table", done.error()));
      }
      CopyField(key, fk);
    }
  }
  LinkListRef list = *s.Slot(record).many;
  for (const auto& o : others) list.push_back(ForwardLink(s, record, o));
  for (const auto& o : others) LinkBack(s, o.get(), record);
  return {};
}

Result<void> SetRelated(const TableDesc& t, int rel, const Context& ctx, sql::Executor& ex,
                        void* record, bool insert, std::span<const std::shared_ptr<void>> others) {
  const Side s(t, rel);
  if (AnyAbsent(others)) return Fail(Absent(s.other, "Set", s.rel));
  const sql::Value own[] = {ColumnValue(t, record, s.OwnKey())};
  const std::string query = s.rel.shape == RelationShape::kManyToMany
                                ? "delete from " + QuoteName(s.rel.link_table) + " where " +
                                      QuoteName(s.rel.link_column) + " = $1"
                                : DetachAllStatement(s.other.table, s.rel.column);
  if (auto done = ExecPrinted(ctx, ex, query, own); !done) {
    return Fail(WrapText("failed to remove relationships before set", done.error()));
  }
  if (s.rel.shape == RelationShape::kManyToMany) {
    // The given records' lists lose this record (by key) so that the add
    // lists it once.
    DropFromBackLists(s, t, others, own[0]);
    if (void* loaded = t.loaded(record, WhenAbsent::kNull)) t.slot(loaded, rel).many->clear();
  } else if (void* loaded = t.loaded(record, WhenAbsent::kNull)) {
    LinkListRef list = *t.slot(loaded, rel).many;
    for (size_t i = 0; i < list.size(); ++i) {
      std::shared_ptr<void> o = list[i].GetAny();
      if (!o) continue;
      ClearField(Field(s.other, o.get(), s.rel.column));
      if (void* other_loaded = s.other.loaded(o.get(), WhenAbsent::kNull)) {
        s.other.slot(other_loaded, s.back).one->Reset();
      }
    }
    list.clear();
  }
  return AddRelated(t, rel, ctx, ex, record, insert, others);
}

Result<void> RemoveRelated(const TableDesc& t, int rel, const Context& ctx, sql::Executor& ex,
                           void* record, std::span<const std::shared_ptr<void>> others) {
  if (others.empty()) return {};
  const Side s(t, rel);
  if (AnyAbsent(others)) return Fail(Absent(s.other, "Remove", s.rel));
  if (s.rel.shape == RelationShape::kManyToMany) {
    std::vector<sql::Value> args = {ColumnValue(t, record, s.OwnKey())};
    // The other table's key column: never absent.
    std::vector<sql::Value> others_keys;
    others_keys.reserve(others.size());
    for (const auto& o : others) others_keys.push_back(ColumnValue(s.other, o.get(), s.OtherKey()));
    // One placeholder per record while the statement can bind them all;
    // past that every key goes in one array parameter, still one statement.
    std::string keys;
    if (1 + others_keys.size() <= kMaxStatementParams) {
      std::string in;
      for (sql::Value& k : others_keys) {
        if (!in.empty()) in += ",";
        args.push_back(std::move(k));
        in += "$" + std::to_string(args.size());
      }
      keys = " in (" + in + ")";
    } else {
      args.push_back(KeyArray(others_keys));
      const ValueKind kind = s.other.columns[ColumnIndex(s.other, s.OtherKey()).value()].kind;
      keys = " = ANY($2" + std::string(ArrayCast(kind)) + ")";
    }
    const std::string query = "delete from " + QuoteName(s.rel.link_table) + " where " +
                              QuoteName(s.rel.link_column) + " = $1 and " +
                              QuoteName(s.rel.link_other_column) + keys;
    if (auto done = ExecPrinted(ctx, ex, query, args); !done) {
      return Fail(WrapText("failed to remove relationships before set", done.error()));
    }
    DropFromBackLists(s, t, others, args[0]);
  } else {
    for (const auto& o : others) {
      ClearField(Field(s.other, o.get(), s.rel.column));
      if (void* loaded = s.other.loaded(o.get(), WhenAbsent::kNull)) {
        s.other.slot(loaded, s.back).one->Reset();
      }
      const Outcome<int64_t> updated = UpdateRecord(
          s.other, ctx, ex, o.get(), ColumnChoice::Whitelist({std::string(s.rel.column)}));
      if (!updated.ok()) return Fail(*updated.error);
    }
  }
  void* loaded = t.loaded(record, WhenAbsent::kNull);
  if (!loaded) return {};
  LinkListRef list = *t.slot(loaded, rel).many;
  for (const auto& o : others) {
    if (size_t i = list.Find(o.get()); i != LinkListRef::npos) list.SwapRemove(i);
  }
  return {};
}

Result<void> EagerLoad(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                       std::span<const LoadRequest> loads, BoundRows bound,
                       std::span<void* const> records) {
  // Paths already loaded in this run: a longer path goes on from them
  // without loading them again.
  std::set<std::string> done;
  for (const LoadRequest& load : loads) {
    const TableDesc* table = &t;
    std::vector<void*> current(records.begin(), records.end());
    // Keeps the records of later steps alive while they are worked on.
    std::vector<std::shared_ptr<void>> held;
    bool one = bound == BoundRows::kFirst;
    std::string prefix;
    size_t start = 0;
    while (true) {
      const size_t dot = load.path.find('.', start);
      const std::string name =
          load.path.substr(start, dot == std::string::npos ? dot : dot - start);
      prefix += (prefix.empty() ? "" : ".") + name;
      const std::optional<int> rel = RelationIndex(*table, name);
      if (!rel)
        return Fail(Errorf("could not find Load%s method for eager loading", name).WithStack());
      if (!done.contains(prefix)) {
        // The modifiers of a step are those of the request for exactly its
        // path.
        std::span<const QueryMod> mods;
        for (const LoadRequest& other : loads) {
          if (other.path == prefix) {
            mods = other.mods;
            break;
          }
        }
        if (auto loaded = LoadOn(Side(*table, *rel), ctx, ex, one, current, mods); !loaded) {
          return Fail(Errorf("failed to eager load %s: %w", name, loaded.error()).WithStack());
        }
        done.insert(prefix);
      }
      if (dot == std::string::npos) break;
      // The next step works on what this one loaded, each record once.
      std::vector<std::shared_ptr<void>> next;
      std::set<const void*> seen;
      for (void* r : current) {
        void* loaded = table->loaded(r, WhenAbsent::kNull);
        if (!loaded) continue;
        RelationSlot slot = table->slot(loaded, *rel);
        auto add = [&](const AnyLink& l) {
          std::shared_ptr<void> p = l.GetAny();
          if (p && seen.insert(p.get()).second) next.push_back(std::move(p));
        };
        if (slot.one) {
          add(*slot.one);
        } else {
          for (size_t i = 0; i < slot.many->size(); ++i) add((*slot.many)[i]);
        }
      }
      table = table->relations[*rel].other;
      current.clear();
      for (const auto& p : next) current.push_back(p.get());
      held = std::move(next);
      one = false;
      if (current.empty()) break;
      start = dot + 1;
    }
  }
  return {};
}

}  // namespace rv::db
