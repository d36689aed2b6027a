// Each table description against the fixture schema's catalogue: column
// names in order, nullability, the presence of a database default on NOT
// NULL columns, the value kind against the SQL type, the key, and the
// declared foreign keys against the to-one relations.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/format.h"
#include "server/db/record.h"
#include "server/db/startup.h"
#include "server/db/statements.h"
#include "server/db/tables.h"
#include "support/db_statements.h"
#include "support/pg_fixture.h"
#include "support/test_tables.h"

namespace rv::db {
namespace {

using test_support::AllColumns;

using Row = std::vector<std::optional<std::string>>;

struct CatalogColumn {
  std::string name;
  bool nullable = false;
  bool has_default = false;
  std::string type;  // data_type, or the element's udt_name for arrays
};

class DescriptionsPgTest : public test_support::PgTest {
 protected:
  std::vector<Row> Rows(std::string_view query, std::vector<sql::Value> args = {}) {
    std::vector<Row> out;
    auto rows = db().Query(ctx_, query, args);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    while (true) {
      auto next = (*rows)->Next();
      EXPECT_TRUE(next) << next.error().Message();
      if (!next || !*next) break;
      Row row;
      for (int i = 0; i < (*rows)->ColumnCount(); ++i) {
        auto v = (*rows)->Column(i);
        row.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  std::set<std::string> FixtureTables() {
    std::set<std::string> out;
    for (const Row& r : Rows("SELECT table_name FROM information_schema.tables "
                             "WHERE table_schema = 'public'")) {
      out.insert(*r[0]);
    }
    return out;
  }

  std::vector<CatalogColumn> Columns(std::string_view table) {
    std::vector<CatalogColumn> out;
    for (const Row& r : Rows("SELECT column_name, is_nullable, "
                             "  column_default IS NOT NULL OR is_identity = 'YES', "
                             "  CASE WHEN data_type = 'ARRAY' THEN udt_name ELSE data_type END "
                             "FROM information_schema.columns "
                             "WHERE table_schema = 'public' AND table_name = $1 "
                             "ORDER BY ordinal_position",
                             {std::string(table)})) {
      out.push_back({*r[0], *r[1] == "YES", *r[2] == "t", *r[3]});
    }
    return out;
  }

  std::vector<std::string> PrimaryKey(std::string_view table) {
    std::vector<std::string> out;
    for (const Row& r : Rows("SELECT k.column_name FROM information_schema.table_constraints c "
                             "JOIN information_schema.key_column_usage k "
                             "  ON k.constraint_name = c.constraint_name "
                             "  AND k.table_schema = c.table_schema "
                             "WHERE c.table_schema = 'public' AND c.table_name = $1 "
                             "  AND c.constraint_type = 'PRIMARY KEY' "
                             "ORDER BY k.ordinal_position",
                             {std::string(table)})) {
      out.push_back(*r[0]);
    }
    return out;
  }

  // Declared foreign keys of the table: column -> "other.column".
  std::map<std::string, std::string> ForeignKeys(std::string_view table) {
    std::map<std::string, std::string> out;
    for (const Row& r : Rows("SELECT a.attname, f.relname || '.' || b.attname "
                             "FROM pg_constraint c "
                             "JOIN pg_class t ON t.oid = c.conrelid "
                             "JOIN pg_class f ON f.oid = c.confrelid "
                             "JOIN pg_attribute a ON a.attrelid = c.conrelid "
                             "  AND a.attnum = c.conkey[1] "
                             "JOIN pg_attribute b ON b.attrelid = c.confrelid "
                             "  AND b.attnum = c.confkey[1] "
                             "WHERE c.contype = 'f' AND t.relname = $1 "
                             "  AND t.relnamespace = 'public'::regnamespace",
                             {std::string(table)})) {
      out[*r[0]] = *r[1];
    }
    return out;
  }
};

// The SQL types a value kind may be stored in. Text also covers uuid: the
// layer reads and writes such columns as their text.
bool TypeFits(ValueKind kind, std::string_view type) {
  switch (kind) {
    case ValueKind::kText: return type == "text" || type == "uuid";
    case ValueKind::kInt16: return type == "smallint";
    case ValueKind::kInt64: return type == "bigint";
    case ValueKind::kBool: return type == "boolean";
    case ValueKind::kTime: return type == "timestamp with time zone";
    case ValueKind::kJson: return type == "json";
    case ValueKind::kTextArray: return type == "_text";
  }
  return false;
}

TEST_F(DescriptionsPgTest, DescriptionsMatchTheFixtureSchema) {
  StartUp();
  // Tables whose DDL comes with the account tables' own fixture.
  const std::set<std::string_view> may_be_absent = {"organizations", "project_groups", "roles",
                                                    "users"};
  const std::set<std::string> fixture = FixtureTables();
  std::vector<const TableDesc*> all(RegisteredTables().begin(), RegisteredTables().end());
  for (const TableDesc* t : test_tables::TestTables()) all.push_back(t);
  int checked = 0;
  for (const TableDesc* t : all) {
    const std::string table(t->table);
    SCOPED_TRACE(table);
    if (!fixture.contains(table)) {
      const bool registered = std::find(RegisteredTables().begin(), RegisteredTables().end(), t) !=
                              RegisteredTables().end();
      EXPECT_TRUE(!registered || may_be_absent.contains(t->table)) << "not in the fixture";
      continue;
    }
    ++checked;
    const std::vector<CatalogColumn> columns = Columns(table);
    ASSERT_EQ(columns.size(), t->columns.size());
    std::vector<std::string> keys;
    for (size_t i = 0; i < columns.size(); ++i) {
      const ColumnDesc& c = t->columns[i];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(columns[i].name, c.name);
      EXPECT_EQ(columns[i].nullable, c.nullable);
      // A NULL default needs no declaration: only NOT NULL columns tell.
      if (!c.nullable) {
        EXPECT_EQ(columns[i].has_default, c.has_default);
      }
      EXPECT_TRUE(TypeFits(c.kind, columns[i].type)) << columns[i].type;
      if (c.key) keys.emplace_back(c.name);
    }
    EXPECT_EQ(PrimaryKey(table), keys);
    // Every declared foreign key is a to-one relation and every to-one
    // relation whose other table is in the fixture is declared.
    std::map<std::string, std::string> want;
    for (const RelationDesc& r : t->relations) {
      if (r.shape != RelationShape::kToOne && r.shape != RelationShape::kToOneNullable) continue;
      if (!fixture.contains(std::string(r.other_table))) continue;
      want[std::string(r.column)] =
          std::string(r.other_table) + "." + std::string(r.referenced_column);
    }
    EXPECT_EQ(ForeignKeys(table), want);
  }
  // The analysis-result tables at least.
  EXPECT_GE(checked, 15);
}

// A value of every field that no column type of the fixture refuses: texts
// look like UUIDs (some text columns are uuid), documents carry spacing a
// re-formatting type would lose, times sit below the second. Nullable
// foreign keys stay absent, so no other row is needed for them.
void FillRecord(const TableDesc& t, void* record, bool zero_times) {
  for (int i = 0; i < static_cast<int>(t.columns.size()); ++i) {
    const bool foreign_key =
        std::any_of(t.relations.begin(), t.relations.end(), [&](const RelationDesc& r) {
          return r.shape == RelationShape::kToOneNullable && r.column == t.columns[i].name;
        });
    if (foreign_key) continue;
    const std::string text = Format("3f1e6a3c-0000-4000-8000-%012d", i);
    const Time time = zero_times ? Time{} : Time{.seconds = 1709288430 + i, .nanos = 123456000};
    std::visit(
        [&](auto* f) {
          using T = std::remove_pointer_t<decltype(f)>;
          if constexpr (std::is_same_v<T, std::string> ||
                        std::is_same_v<T, std::optional<std::string>>) {
            *f = text;
          } else if constexpr (std::is_same_v<T, int16_t> ||
                               std::is_same_v<T, std::optional<int16_t>> ||
                               std::is_same_v<T, int64_t> ||
                               std::is_same_v<T, std::optional<int64_t>>) {
            *f = static_cast<int16_t>(i + 1);
          } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
            *f = true;
          } else if constexpr (std::is_same_v<T, Time> || std::is_same_v<T, std::optional<Time>>) {
            *f = time;
          } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, std::optional<Json>>) {
            *f = Json{Format(R"({"b":  [1,2],   "a": "%d"})", i)};
          } else {
            *f = std::vector<std::string>{text, "x\"y"};
          }
        },
        t.field(record, i));
  }
}

// Every field of a record written with the core's insert statement and
// parameters, and read back with its find statement and scans, unchanged:
// the fixture's column types keep what the value kinds hold, the zero time
// included.
TEST_F(DescriptionsPgTest, EveryFieldSurvivesTheFixtureColumns) {
  StartUp();
  const std::set<std::string> fixture = FixtureTables();
  int checked = 0;
  for (const TableDesc* t : RegisteredTables()) {
    if (!fixture.contains(std::string(t->table))) continue;
    for (bool zero_times : {false, true}) {
      SCOPED_TRACE(std::string(t->table) + (zero_times ? " zero times" : ""));
      std::shared_ptr<void> sent = t->make();
      FillRecord(*t, sent.get(), zero_times);
      const std::vector<int> all = AllColumns(*t);
      std::vector<sql::Value> args;
      for (int i : all) {
        auto v = FieldParam(t->field(sent.get(), i));
        ASSERT_TRUE(v) << v.error().Message();
        args.push_back(*v);
      }
      Script(Format("TRUNCATE %s CASCADE", QuoteName(t->table)));
      // A not-null foreign key needs the row it names: a filled row of the
      // other table whose referenced column holds the key.
      for (const RelationDesc& r : t->relations) {
        if (r.shape != RelationShape::kToOne) continue;
        std::shared_ptr<void> owner = r.other->make();
        FillRecord(*r.other, owner.get(), zero_times);
        std::vector<int> other_all(r.other->columns.size());
        std::vector<sql::Value> other_args;
        for (size_t i = 0; i < other_all.size(); ++i) {
          other_all[i] = static_cast<int>(i);
          other_args.push_back(*FieldParam(r.other->field(owner.get(), static_cast<int>(i))));
        }
        other_args[*ColumnIndex(*r.other, r.referenced_column)] = args[*ColumnIndex(*t, r.column)];
        Script(Format("TRUNCATE %s CASCADE", QuoteName(r.other_table)));
        auto owned = db().Exec(ctx_, InsertStatement(*r.other, other_all, {}), other_args);
        ASSERT_TRUE(owned) << owned.error().Message();
      }
      auto inserted = db().Exec(ctx_, InsertStatement(*t, all, {}), args);
      ASSERT_TRUE(inserted) << inserted.error().Message();
      const std::vector<sql::Value> key = {args[t->keys[0]]};
      auto rows = db().Query(ctx_, FindStatement(*t, {}), key);
      ASSERT_TRUE(rows) << rows.error().Message();
      auto next = (*rows)->Next();
      ASSERT_TRUE(next && *next);
      std::shared_ptr<void> read = t->make();
      for (int i : all) {
        SCOPED_TRACE(t->columns[i].name);
        auto scanned = ScanField(*t, read.get(), i, **rows, i);
        ASSERT_TRUE(scanned) << scanned.error().Message();
        EXPECT_EQ(sql::ParamText(*FieldParam(t->field(read.get(), i))), sql::ParamText(args[i]));
      }
      ++checked;
    }
    // The rows of other tables this one names can go with the next table.
    Script(Format("DELETE FROM %s", QuoteName(t->table)));
  }
  EXPECT_GE(checked, 30);
}

}  // namespace
}  // namespace rv::db
