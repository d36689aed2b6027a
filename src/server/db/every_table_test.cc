// The fixed statements of every table, one test per statement template:
// what each writer gives for a table is compared with the template filled
// from the table's names as its TOML description gives them
// (support/db_schema.h), never with text from the writers under test. The
// literal rows of the per-table tests pin the templates; these rows carry
// them to every registered table and every test-only one.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "server/db/columns.h"
#include "server/db/ops.h"
#include "server/db/record.h"
#include "server/db/startup.h"
#include "server/db/statements.h"
#include "support/db_schema.h"
#include "support/db_statements.h"
#include "support/fake_executor.h"
#include "support/test_tables.h"

namespace rv::db {
namespace {

using test_support::InferredInsert;
using test_support::InferredUpdate;
using test_support::SchemaColumn;
using test_support::SchemaTable;
using test_support::SentUpsert;
using Names = std::vector<std::string>;

// A table's descriptor and its description read from the TOML.
struct Described {
  const TableDesc& t;
  const SchemaTable& s;
};

class EveryTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartUp();
    for (const TableDesc* t : test_tables::TestTables()) PrepareTable(*t);
  }

  // Every registered table and every test-only one, each with its
  // description; a table the TOML does not describe fails the test.
  static std::vector<Described> Tables() {
    std::vector<Described> out;
    auto add = [&](std::span<const TableDesc* const> tables,
                   const std::vector<SchemaTable>& schema) {
      for (const TableDesc* t : tables) {
        const SchemaTable* s = test_support::SchemaTableNamed(schema, t->table);
        if (s == nullptr) {
          ADD_FAILURE() << t->table << " is not described";
          continue;
        }
        out.push_back({*t, *s});
      }
    };
    add(RegisteredTables(), test_support::RecordSchema());
    add(test_tables::TestTables(), test_support::TestSchema());
    return out;
  }
};

// The template's parts, written here from names.
std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string Join(const Names& names, std::string_view sep, std::string_view quote = "\"") {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += sep;
    out += std::string(quote) + n + std::string(quote);
  }
  return out;
}

// `"a"=$n` per name, joined by sep, numbered from *next on.
std::string Assigned(const Names& names, std::string_view sep, int* next) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += sep;
    out += Quoted(n) + "=$" + std::to_string((*next)++);
  }
  return out;
}

std::string KeyCondition(const SchemaTable& s, int* next) {
  return Assigned(s.Keys(), " AND ", next);
}

// `("k"=$1) OR ("k"=$2)` for n records, numbered from *next on.
std::string KeyConditions(const SchemaTable& s, size_t n, int* next) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += " OR ";
    out += "(" + KeyCondition(s, next) + ")";
  }
  return out;
}

std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += (i > 1 ? ",$" : "$") + std::to_string(i);
  return out;
}

bool IsIn(const Names& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Names Required(const SchemaTable& s) {
  return s.Names([](const SchemaColumn& c) { return !c.defaulted; });
}
Names Defaulted(const SchemaTable& s) {
  return s.Names([](const SchemaColumn& c) { return c.defaulted; });
}
Names NonKeys(const SchemaTable& s) {
  return s.Names([](const SchemaColumn& c) { return !c.key; });
}

// A record at its zero values, except that a not-null document holds one
// JSON value, which an upsert checks before it sends anything.
std::shared_ptr<void> ZeroRecord(const TableDesc& t) {
  std::shared_ptr<void> rec = t.make();
  for (int c = 0; c < static_cast<int>(t.columns.size()); ++c) {
    if (t.columns[c].kind == ValueKind::kJson && !t.columns[c].nullable) {
      *std::get<Json*>(t.field(rec.get(), c)) = Json{"{}"};
    }
  }
  return rec;
}

TEST_F(EveryTableTest, EveryDescribedTableIsRegistered) {
  Names registered, described;
  for (const TableDesc* t : RegisteredTables()) registered.emplace_back(t->table);
  for (const SchemaTable& s : test_support::RecordSchema()) described.push_back(s.name);
  std::sort(described.begin(), described.end());
  EXPECT_EQ(registered, described);
}

TEST_F(EveryTableTest, FindExistsAndDeleteNameTheTableAndItsKey) {
  for (const Described& d : Tables()) {
    SCOPED_TRACE(d.s.name);
    int next = 1;
    const std::string key = KeyCondition(d.s, &next);
    EXPECT_EQ(FindStatement(d.t, {}), "select * from " + Quoted(d.s.name) + " where " + key);
    EXPECT_EQ(ExistsStatement(d.t),
              "select exists(select 1 from " + Quoted(d.s.name) + " where " + key + " limit 1)");
    EXPECT_EQ(DeleteStatement(d.t), "DELETE FROM " + Quoted(d.s.name) + " WHERE " + key);
    // Named columns, in the caller's order.
    Names reversed = d.s.Names([](const SchemaColumn&) { return true; });
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(FindStatement(d.t, reversed),
              "select " + Join(reversed, ",") + " from " + Quoted(d.s.name) + " where " + key);
  }
}

// A record at its zero values writes the required columns and reads the
// defaulted ones back; with no required column the insert is the empty
// form.
TEST_F(EveryTableTest, InsertOfAZeroRecordWritesTheRequiredColumns) {
  for (const Described& d : Tables()) {
    SCOPED_TRACE(d.s.name);
    const Names insert = Required(d.s), returned = Defaulted(d.s);
    std::string want = "INSERT INTO " + Quoted(d.s.name) + " ";
    want += insert.empty()
                ? "DEFAULT VALUES"
                : "(" + Join(insert, ",") + ") VALUES (" + Placeholders(insert.size()) + ")";
    if (!returned.empty()) want += " RETURNING " + Join(returned, ",");
    EXPECT_EQ(InferredInsert(d.t, ZeroRecord(d.t).get()), want);
  }
}

// Update sets every column but the key; a table of key columns only has
// nothing to set.
TEST_F(EveryTableTest, UpdateSetsEveryColumnButTheKey) {
  for (const Described& d : Tables()) {
    SCOPED_TRACE(d.s.name);
    const Names set = NonKeys(d.s);
    if (set.empty()) {
      EXPECT_TRUE(UpdateColumns(d.t, ColumnChoice::Infer()).empty());
      continue;
    }
    int next = 1;
    const std::string sets = Assigned(set, ",", &next);
    EXPECT_EQ(InferredUpdate(d.t),
              "UPDATE " + Quoted(d.s.name) + " SET " + sets + " WHERE " + KeyCondition(d.s, &next));
  }
}

// The upsert of a zero record: the required columns inserted, the key as
// the conflict target when updating (nothing when not), every other column
// updated, and read back whatever is not both inserted and updated. A
// table of key columns only has nothing to update on a conflict: refused.
TEST_F(EveryTableTest, UpsertOfAZeroRecordReadsBackWhatItDoesNotWriteTwice) {
  for (const Described& d : Tables()) {
    SCOPED_TRACE(d.s.name);
    const Names insert = Required(d.s), update = NonKeys(d.s);
    const Names returned = d.s.Names(
        [&](const SchemaColumn& c) { return !(IsIn(insert, c.name) && IsIn(update, c.name)); });
    std::string head = "INSERT INTO " + Quoted(d.s.name) + " ";
    head += insert.empty()
                ? "DEFAULT VALUES"
                : "(" + Join(insert, ", ") + ") VALUES (" + Placeholders(insert.size()) + ")";
    head += " ON CONFLICT ";
    const std::string tail = returned.empty() ? "" : " RETURNING " + Join(returned, ", ");
    std::string assignments;
    for (const std::string& n : update) {
      if (!assignments.empty()) assignments += ",";
      assignments += Quoted(n) + " = EXCLUDED." + Quoted(n);
    }
    if (update.empty()) {
      SCOPED_TRACE("update on conflict, nothing to update: refused before sending");
      test_support::FakeExecutor fake;
      std::shared_ptr<void> rec = ZeroRecord(d.t);
      auto r = UpsertRecord(d.t, Context::Background(), fake, rec.get(), true, {},
                            ColumnChoice::Infer(), ColumnChoice::Infer(), {});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "models: unable to upsert " + d.s.name + ", could not build update column list");
      EXPECT_TRUE(fake.Calls().empty());
    } else {
      SCOPED_TRACE("update on conflict");
      std::shared_ptr<void> rec = ZeroRecord(d.t);
      EXPECT_EQ(SentUpsert(d.t, rec.get(), true),
                head + "(" + Join(d.s.Keys(), ", ") + ") DO UPDATE SET " + assignments + tail);
    }
    {
      SCOPED_TRACE("do nothing on conflict");
      std::shared_ptr<void> rec = ZeroRecord(d.t);
      EXPECT_EQ(SentUpsert(d.t, rec.get(), false), head + " DO NOTHING" + tail);
    }
  }
}

// The list statements: one key condition per record, or for a table of one
// key column all keys in one array parameter cast to the key's array type.
TEST_F(EveryTableTest, ListStatementsNameEachRecordsKey) {
  // The array types of the kinds a key takes; text needs no cast.
  const std::map<std::string, std::string, std::less<>> casts = {{"text", ""},
                                                                 {"int16", "::smallint[]"},
                                                                 {"int64", "::bigint[]"},
                                                                 {"boolean", "::boolean[]"},
                                                                 {"timestamp", "::timestamptz[]"}};
  for (const Described& d : Tables()) {
    SCOPED_TRACE(d.s.name);
    const std::string table = Quoted(d.s.name);
    for (size_t n : {1, 2, 3}) {
      SCOPED_TRACE(n);
      int next = 1;
      EXPECT_EQ(ReloadAllStatement(d.t, n),
                "SELECT " + table + ".* FROM " + table + " WHERE " + KeyConditions(d.s, n, &next));
      next = 1;
      EXPECT_EQ(SliceDeleteAllStatement(d.t, n),
                "DELETE FROM " + table + " WHERE " + KeyConditions(d.s, n, &next));
      const Names set = NonKeys(d.s);
      if (set.empty()) continue;
      next = 1;
      const std::string sets = Assigned(set, ",", &next);
      EXPECT_EQ(SliceUpdateAllStatement(d.t, set, n),
                "UPDATE " + table + " SET " + sets + " WHERE " + KeyConditions(d.s, n, &next));
    }
    const Names keys = d.s.Keys();
    if (keys.size() != 1) continue;
    const std::string any =
        Quoted(keys[0]) + " = ANY($1" + casts.at(d.s.Column(keys[0])->kind) + ")";
    EXPECT_EQ(ReloadAllStatement(d.t, ListKeys::AsArray()),
              "SELECT " + table + ".* FROM " + table + " WHERE " + any);
    EXPECT_EQ(SliceDeleteAllStatement(d.t, ListKeys::AsArray()),
              "DELETE FROM " + table + " WHERE " + any);
  }
}

// The setters of every relation with a foreign key write that key on the
// row of the table that holds it; over a nullable key the detach clears it
// there.
TEST_F(EveryTableTest, RelationSettersWriteTheForeignKeyWhereItIs) {
  const std::vector<Described> all = Tables();
  auto named = [&](const std::string& name) -> const Described* {
    for (const Described& d : all) {
      if (d.s.name == name) return &d;
    }
    return nullptr;
  };
  for (const Described& d : all) {
    for (const test_support::SchemaRelation& r : d.s.relations) {
      SCOPED_TRACE(d.s.name + "." + r.name);
      const bool to_one = r.shape.starts_with("to_one");
      if (!to_one && !r.shape.starts_with("to_many")) continue;  // a link table's
      const Described* holder = to_one ? &d : named(r.other);
      ASSERT_NE(holder, nullptr);
      int next = 2;
      EXPECT_EQ(SetColumnStatement(holder->t, r.column),
                "UPDATE " + Quoted(holder->s.name) + " SET " + Quoted(r.column) + "=$1 WHERE " +
                    KeyCondition(holder->s, &next));
      if (!r.shape.ends_with("_nullable")) continue;  // no null to detach to
      EXPECT_EQ(DetachAllStatement(holder->s.name, r.column),
                "update " + Quoted(holder->s.name) + " set " + Quoted(r.column) + " = null where " +
                    Quoted(r.column) + " = $1");
    }
  }
}

}  // namespace
}  // namespace rv::db
