// The fixed texts of every declared relation, driven by the descriptions:
// its relation query, its loader's statement and failure texts, and the
// statements and messages of its attach and detach operations. Each
// relation's operations run on a FakeExecutor that answers nothing, so
// every statement is recorded and fails; what they send and report is
// compared with texts this test writes from the relation's description by
// the rule of its shape, and those rules are pinned by the literal texts
// of the account tables' relations and of one relation per test-only shape.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/db/relations.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/fake_executor.h"
#include "support/test_tables.h"

namespace rv::db {
namespace {

using test_support::FakeExecutor;
using Args = std::vector<std::optional<std::string>>;

// One statement an operation sends and the text of its failure, without
// the executor's own message.
struct Sent {
  // The first statement the operation sent, as the executor recorded it.
  std::string statement;
  // Parameter texts, with nullopt standing for NULL.
  Args args;
  // OwnText of the failure, or "(succeeded)" when the operation returned success.
  std::string message;
  // Defaulted equality compares all three fields, which EXPECT_EQ on Texts relies on.
  friend bool operator==(const Sent&, const Sent&) = default;
};

// The texts of one relation; a shape without the operation leaves it empty.
struct Texts {
  Sent query;                // the relation query run by All (message unused)
  Sent loader;               // the single loader over one record, its statement failing
  std::string bind_message;  // rows without names (by-position loaders: a row that does not scan)
  std::string close_message;
  std::string iteration_message;
  Sent attach;      // Set (to-one) or Add (to-many, many-to-many) without insert
  Sent detach;      // Remove
  Sent detach_all;  // Set's first statement (to-many nullable, many-to-many)
  // Comparing whole Texts values lets one EXPECT_EQ check a relation, and the PrintTo overloads
  // below show every part on a mismatch.
  friend bool operator==(const Texts&, const Texts&) = default;
};

// gtest finds these overloads by argument-dependent lookup because they are in the same namespace
// as the types. NULL arguments print as "NULL".
void PrintTo(const Sent& s, std::ostream* os) {
  *os << "{" << s.statement << " [";
  for (const auto& a : s.args) *os << (a ? *a : "NULL") << " ";
  *os << "] " << s.message << "}";
}

void PrintTo(const Texts& t, std::ostream* os) {
  *os << "\n  query ";
  PrintTo(t.query, os);
  *os << "\n  loader ";
  PrintTo(t.loader, os);
  *os << "\n  bind " << t.bind_message << "\n  close " << t.close_message << "\n  iteration "
      << t.iteration_message << "\n  attach ";
  PrintTo(t.attach, os);
  *os << "\n  detach ";
  PrintTo(t.detach, os);
  *os << "\n  detach all ";
  PrintTo(t.detach_all, os);
}

// ---------------------------------------------------------------------------
// What the descriptions give, by shape.

std::string Q(std::string_view name) { return "\"" + std::string(name) + "\""; }
// The first key column's name, which the records and texts use as a table's key.
std::string KeyName(const TableDesc& t) { return std::string(t.columns[t.keys.front()].name); }
bool ToOne(RelationShape s) {
  return s == RelationShape::kToOneNullable || s == RelationShape::kToOne;
}

// The records the operations run on: the owner's key is 1, the other
// records' keys (and the owner's foreign key) 2 and 3.
Texts Expected(const TableDesc& t, const RelationDesc& rel) {
  // o is the related table. Every expected text is built from the two descriptions and the
  // relation's columns, never from the code under test.
  const TableDesc& o = *rel.other;
  const std::string T = Q(t.table), O = Q(o.table), col = Q(rel.column);
  Texts e;
  switch (rel.shape) {
    case RelationShape::kToOneNullable:
    case RelationShape::kToOne: {
      // The foreign key sits on the owner's table, so the setter updates T by the owner's key.
      // Attach passes the other record's key "2", then the owner's "1".
      const std::string set = "UPDATE " + T + " SET " + col + "=$1 WHERE " + Q(KeyName(t)) + "=$2";
      // The relation query looks up the other table by the referenced column, with the owner's
      // foreign key "2" as its argument.
      e.query = {"SELECT " + O + ".* FROM " + O + " WHERE (" + Q(rel.referenced_column) + " = $1);",
                 {"2"},
                 ""};
      e.loader = {
          "SELECT * FROM " + O + " WHERE (" + O + "." + Q(rel.referenced_column) + " IN ($1));",
          {"2"},
          "failed to eager load " + std::string(o.record)};
      e.bind_message = "failed to bind eager loaded slice " + std::string(o.record);
      e.close_message = "failed to close results of eager load for " + std::string(o.table);
      e.attach = {set, {"2", "1"}, "failed to update local table"};
      // Only a nullable to-one has a remover. It sets the column to NULL, and its message wraps
      // the update-row message.
      if (rel.shape == RelationShape::kToOneNullable) {
        e.detach = {set,
                    {std::nullopt, "1"},
                    "failed to update local table: models: unable to update " +
                        std::string(t.table) + " row"};
      }
      break;
    }
    case RelationShape::kToManyNullable:
    case RelationShape::kToMany: {
      // The foreign key sits on the other table, so attach and detach update O by its own key.
      // Attach passes the owner key "1", then the other record's key "2".
      const std::string set = "UPDATE " + O + " SET " + col + "=$1 WHERE " + Q(KeyName(o)) + "=$2";
      e.query = {"SELECT " + O + ".* FROM " + O + " WHERE (" + O + "." + col + "=$1);", {"1"}, ""};
      e.loader = {"SELECT * FROM " + O + " WHERE (" + O + "." + col + " IN ($1));",
                  {"1"},
                  "failed to eager load " + std::string(o.table)};
      e.bind_message = "failed to bind eager loaded slice " + std::string(o.table);
      e.close_message = "failed to close results in eager load on " + std::string(o.table);
      e.attach = {set, {"1", "2"}, "failed to update foreign table"};
      // A nullable to-many can also detach all, by nulling every row that points at owner 1. A
      // plain kToMany leaves detach and detach_all empty.
      if (rel.shape == RelationShape::kToManyNullable) {
        e.detach = {
            set, {std::nullopt, "2"}, "models: unable to update " + std::string(o.table) + " row"};
        e.detach_all = {"update " + O + " set " + col + " = null where " + col + " = $1",
                        {"1"},
                        "failed to remove relationships before set"};
      }
      break;
    }
    case RelationShape::kManyToMany: {
      const std::string L = Q(rel.link_table), lc = Q(rel.link_column),
                        loc = Q(rel.link_other_column);
      std::string other_key;
      // The join column on O is the referenced column of O's relation named by the back reference.
      for (const RelationDesc& b : o.relations) {
        if (b.name == rel.back_reference) other_key = Q(b.referenced_column);
      }
      std::string list;
      // Every column of O is listed, qualified by its table, e.g. "boards"."id", "boards"."title",
      // and then the link column is read through the alias "a".
      for (const ColumnDesc& c : o.columns) list += O + "." + Q(c.name) + ", ";
      e.query = {"SELECT " + O + ".* FROM " + O + " INNER JOIN " + L + " on " + O + "." +
                     other_key + " = " + L + "." + loc + " WHERE (" + L + "." + lc + "=$1);",
                 {"1"},
                 ""};
      e.loader = {"SELECT " + list + "\"a\"." + lc + " FROM " + O + " INNER JOIN " + L +
                      " as \"a\" on " + O + "." + other_key + " = \"a\"." + loc + " WHERE (\"a\"." +
                      lc + " IN ($1));",
                  {"1"},
                  "failed to eager load " + std::string(o.table)};
      e.bind_message = "failed to scan eager loaded results for " + std::string(o.table);
      e.close_message = "failed to close results in eager load on " + std::string(o.table);
      // Attach inserts one link row (owner 1, other 2). Detach deletes the owner's links to others
      // 2 and 3, and detach_all deletes all of the owner's links.
      e.attach = {"insert into " + L + " (" + lc + ", " + loc + ") values ($1, $2)",
                  {"1", "2"},
                  "failed to insert into join table"};
      e.detach = {"delete from " + L + " where " + lc + " = $1 and " + loc + " in ($2,$3)",
                  {"1", "2", "3"},
                  "failed to remove relationships before set"};
      e.detach_all = {"delete from " + L + " where " + lc + " = $1",
                      {"1"},
                      "failed to remove relationships before set"};
      break;
    }
  }
  // The iteration message has the same form for every shape and names the other table.
  e.iteration_message =
      "error occurred during iteration of eager loaded relations for " + std::string(o.table);
  return e;
}

// ---------------------------------------------------------------------------
// What the operations send and report.

void SetText(const FieldRef& field, const std::string& text) {
  // Key and foreign-key fields are text or int64, plain or optional. Any other field type fails
  // the test instead of being set.
  std::visit(
      [&](auto* f) {
        using F = std::remove_pointer_t<decltype(f)>;
        if constexpr (std::is_same_v<F, std::string> ||
                      std::is_same_v<F, std::optional<std::string>>) {
          *f = text;
        } else if constexpr (std::is_same_v<F, int64_t> ||
                             std::is_same_v<F, std::optional<int64_t>>) {
          *f = std::stoll(text);
        } else {
          ADD_FAILURE() << "keys and foreign keys are text or int64";
        }
      },
      field);
}

std::shared_ptr<void> Record(const TableDesc& t,
                             const std::map<std::string_view, std::string>& values) {
  // Starts from a new record and sets only the named columns.
  std::shared_ptr<void> r = t.make();
  for (const auto& [name, value] : values)
    SetText(t.field(r.get(), ColumnIndex(t, name).value()), value);
  return r;
}

// The message without the executor's own text at its end.
std::string OwnText(const Error& e) {
  // Walks down to the innermost cause, which is the executor's own error. For example, "failed to
  // update local table: models: unable to update organizations row: <executor text>" loses its
  // last ": <executor text>". A message without a cause, or one not ending in its root's text, is
  // returned whole.
  const Error* root = &e;
  while (root->Cause()) root = root->Cause();
  if (root == &e) return e.Message();
  const std::string suffix = ": " + root->Message();
  if (!e.Message().ends_with(suffix)) return e.Message();
  return e.Message().substr(0, e.Message().size() - suffix.size());
}

class RelationRun {
 public:
  // Keeps references to t and its relation, so the description must outlive the run.
  RelationRun(const TableDesc& t, int index) : t_(t), rel_(t.relations[index]), index_(index) {}

  Texts Observe() {
    Texts got;
    const TableDesc& o = *rel_.other;
    // The other record's key is also written into this column so that relations matching on it
    // find a value. It is the referenced column for to-one, the back reference's referenced column
    // for many-to-many, and the other table's key for to-many.
    std::string other_key(rel_.referenced_column);
    if (rel_.shape == RelationShape::kManyToMany) {
      for (const RelationDesc& b : o.relations) {
        if (b.name == rel_.back_reference) other_key = b.referenced_column;
      }
    } else if (!ToOne(rel_.shape)) {
      other_key = KeyName(o);
    }
    // The owner's key is "1". For to-one, its foreign key "2" also points at the other record.
    std::map<std::string_view, std::string> own = {{t_.columns[t_.keys.front()].name, "1"}};
    if (ToOne(rel_.shape)) own[rel_.column] = "2";
    // Each operation gets a new owner, so changes made by an earlier operation don't carry over.
    auto owner = [&] { return Record(t_, own); };
    auto other = [&](std::string key) {
      // When other_key is the key column itself, the map keeps one entry; both values are the same
      // key, so the result doesn't change.
      return Record(o, {{o.columns[o.keys.front()].name, key}, {other_key, key}});
    };

    std::shared_ptr<void> rec = owner();
    // The relation query is only built, not run, so its text and arguments come straight from
    // BuildQuery.
    const BuiltQuery q = BuildQuery(RelationQuery(t_, index_, rec.get(), {}));
    got.query = {q.text, ArgTexts(q.args), ""};

    // The executor has no answer for the loader yet, so its statement fails. That records both the
    // statement and the eager-load failure text.
    got.loader = Run([&] { return Load(owner()); });
    const std::string loader = got.loader.statement;
    std::vector<std::string> names;
    for (const ColumnDesc& c : o.columns) names.emplace_back(c.name);
    // A many-to-many loader reads O's columns plus the link column, so it gets one row of NULL
    // cells under those names, which fails to scan. The other shapes get rows that name no
    // columns, so binding fails.
    if (rel_.shape == RelationShape::kManyToMany) {
      names.emplace_back(rel_.link_column);
      ex_.Answer(loader,
                 FakeExecutor::Script{.columns = names,
                                      .rows = {FakeExecutor::Table::value_type(names.size())}});
    } else {
      ex_.Answer(loader, FakeExecutor::Script{});  // the rows name no columns
    }
    got.bind_message = Run([&] { return Load(owner()); }).message;
    // Rows bind but closing fails, giving the close message.
    ex_.Answer(loader, FakeExecutor::Script{.columns = names, .close_error = Error("close")});
    got.close_message = Run([&] { return Load(owner()); }).message;
    // The row error at the first row gives the iteration message.
    ex_.Answer(loader,
               FakeExecutor::Script{.columns = names, .fail_at = 0, .row_error = Error("row")});
    got.iteration_message = Run([&] { return Load(owner()); }).message;

    const std::vector<std::shared_ptr<void>> one = {other("2")};
    // The false argument is the "without insert" form named in Texts. Nullable to-one also records
    // the remover; to-one has nothing else to run.
    if (ToOne(rel_.shape)) {
      got.attach =
          Run([&] { return SetToOne(t_, index_, ctx_, ex_, owner().get(), false, one[0]); });
      if (rel_.shape == RelationShape::kToOneNullable) {
        got.detach =
            Run([&] { return RemoveToOne(t_, index_, ctx_, ex_, owner().get(), nullptr); });
      }
      return got;
    }
    got.attach = Run([&] { return AddRelated(t_, index_, ctx_, ex_, owner().get(), false, one); });
    // Plain to-many has only Add.
    if (rel_.shape == RelationShape::kToMany) return got;
    // SetRelated's first statement is the detach-all one, recorded before its later steps.
    got.detach_all =
        Run([&] { return SetRelated(t_, index_, ctx_, ex_, owner().get(), false, one); });
    const std::vector<std::shared_ptr<void>> two = {other("2"), other("3")};
    // Many-to-many removes two others, hence "$2,$3". The nullable to-many removes one.
    got.detach = Run([&] {
      return RemoveRelated(t_, index_, ctx_, ex_, owner().get(),
                           rel_.shape == RelationShape::kManyToMany ? two : one);
    });
    return got;
  }

 private:
  static Args ArgTexts(const std::vector<sql::Value>& values) {
    Args out;
    for (const sql::Value& v : values) out.push_back(sql::ParamText(v));
    return out;
  }
  // held_ keeps each loaded record alive, so the raw pointer in LoadTarget stays valid for the
  // whole run.
  Result<void> Load(std::shared_ptr<void> rec) {
    held_.push_back(rec);
    return LoadRelation(t_, index_, ctx_, ex_, true, LoadTarget{{rec.get()}, std::nullopt}, {});
  }
  // The first statement the operation sends, and its failure.
  template <typename F>
  Sent Run(F op) {
    // Only the first call made after this point is recorded. An operation that sends nothing
    // leaves the statement and args empty.
    const size_t before = ex_.Calls().size();
    const Result<void> r = op();
    Sent s;
    if (ex_.Calls().size() > before) {
      s.statement = ex_.Calls()[before].query;
      s.args = ex_.Calls()[before].args;
    }
    s.message = r ? "(succeeded)" : OwnText(r.error());
    return s;
  }

  const TableDesc& t_;
  const RelationDesc& rel_;
  int index_;
  Context ctx_ = Context::Background();
  // Each run has its own executor, so Calls start empty and loader scripts don't leak between
  // relations.
  FakeExecutor ex_;
  std::vector<std::shared_ptr<void>> held_;
};

class RelationTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartUp();
    for (const TableDesc* t : test_tables::TestTables()) PrepareTable(*t);
  }
  // Registered tables first, then the test-only ones.
  static std::vector<const TableDesc*> AllTables() {
    std::vector<const TableDesc*> out(RegisteredTables().begin(), RegisteredTables().end());
    out.insert(out.end(), test_tables::TestTables().begin(), test_tables::TestTables().end());
    return out;
  }
};

// Every declared relation sends and reports what its shape's rule writes
// from its description.
TEST_F(RelationTextsTest, EveryRelationFollowsItsShapesTexts) {
  int relations = 0;
  for (const TableDesc* t : AllTables()) {
    for (size_t i = 0; i < t->relations.size(); ++i) {
      SCOPED_TRACE(std::string(t->table) + "." + std::string(t->relations[i].name));
      // A new RelationRun per relation keeps each one's executor and held records separate.
      EXPECT_EQ(RelationRun(*t, static_cast<int>(i)).Observe(), Expected(*t, t->relations[i]));
      ++relations;
    }
  }
  // The fixed list in the next test names eight relations, so fewer here means descriptions lost
  // some.
  EXPECT_GE(relations, 8);
}

// The shape rules above, pinned to the literal texts of the account tables'
// relations and of each test-only shape.
TEST_F(RelationTextsTest, ShapeRulesGiveTheFixedTexts) {
  const std::string kRemoveBeforeSet = "failed to remove relationships before set";
  const std::string kOrgsUpdate = R"(UPDATE "organizations" SET "cr_by_id"=$1 WHERE "id"=$2)";
  const std::string kOrgsUpdUpdate = R"(UPDATE "organizations" SET "upd_by_id"=$1 WHERE "id"=$2)";
  const std::string kPartsUpdate = R"(UPDATE "parts" SET "kit"=$1 WHERE "id"=$2)";
  const std::string kUsersToOne[] = {
      "failed to bind eager loaded slice User", "failed to close results of eager load for users",
      "error occurred during iteration of eager loaded relations for users"};
  const std::string kOrgsToMany[] = {
      "failed to bind eager loaded slice organizations",
      "failed to close results in eager load on organizations",
      "error occurred during iteration of eager loaded relations for organizations"};
  // Each entry follows Texts' field order: query, loader, bind, close, iteration, attach, detach,
  // detach_all. A {} marks an operation that the shape lacks.
  const std::map<std::string, Texts> fixed = {
      {"organizations.CRBy",
       {{R"(SELECT "users".* FROM "users" WHERE ("id" = $1);)", {"2"}, ""},
        {R"(SELECT * FROM "users" WHERE ("users"."id" IN ($1));)",
         {"2"},
         "failed to eager load User"},
        kUsersToOne[0],
        kUsersToOne[1],
        kUsersToOne[2],
        {kOrgsUpdate, {"2", "1"}, "failed to update local table"},
        {kOrgsUpdate,
         {std::nullopt, "1"},
         "failed to update local table: models: unable to update organizations row"},
        {}}},
      {"organizations.UpdBy",
       {{R"(SELECT "users".* FROM "users" WHERE ("id" = $1);)", {"2"}, ""},
        {R"(SELECT * FROM "users" WHERE ("users"."id" IN ($1));)",
         {"2"},
         "failed to eager load User"},
        kUsersToOne[0],
        kUsersToOne[1],
        kUsersToOne[2],
        {kOrgsUpdUpdate, {"2", "1"}, "failed to update local table"},
        {kOrgsUpdUpdate,
         {std::nullopt, "1"},
         "failed to update local table: models: unable to update organizations row"},
        {}}},
      {"users.CRByOrganizations",
       {{R"(SELECT "organizations".* FROM "organizations" WHERE ("organizations"."cr_by_id"=$1);)",
         {"1"},
         ""},
        {R"(SELECT * FROM "organizations" WHERE ("organizations"."cr_by_id" IN ($1));)",
         {"1"},
         "failed to eager load organizations"},
        kOrgsToMany[0],
        kOrgsToMany[1],
        kOrgsToMany[2],
        {kOrgsUpdate, {"1", "2"}, "failed to update foreign table"},
        {kOrgsUpdate, {std::nullopt, "2"}, "models: unable to update organizations row"},
        {R"(update "organizations" set "cr_by_id" = null where "cr_by_id" = $1)",
         {"1"},
         kRemoveBeforeSet}}},
      {"users.UpdByOrganizations",
       {{R"(SELECT "organizations".* FROM "organizations" WHERE ("organizations"."upd_by_id"=$1);)",
         {"1"},
         ""},
        {R"(SELECT * FROM "organizations" WHERE ("organizations"."upd_by_id" IN ($1));)",
         {"1"},
         "failed to eager load organizations"},
        kOrgsToMany[0],
        kOrgsToMany[1],
        kOrgsToMany[2],
        {kOrgsUpdUpdate, {"1", "2"}, "failed to update foreign table"},
        {kOrgsUpdUpdate, {std::nullopt, "2"}, "models: unable to update organizations row"},
        {R"(update "organizations" set "upd_by_id" = null where "upd_by_id" = $1)",
         {"1"},
         kRemoveBeforeSet}}},
      // Not null to-one over a key not named id: setter only.
      {"parts.PartKit",
       {{R"(SELECT "kits".* FROM "kits" WHERE ("name" = $1);)", {"2"}, ""},
        {R"(SELECT * FROM "kits" WHERE ("kits"."name" IN ($1));)",
         {"2"},
         "failed to eager load Kit"},
        "failed to bind eager loaded slice Kit",
        "failed to close results of eager load for kits",
        "error occurred during iteration of eager loaded relations for kits",
        {kPartsUpdate, {"2", "1"}, "failed to update local table"},
        {},
        {}}},
      // Not null to-many: Add only.
      {"kits.KitParts",
       {{R"(SELECT "parts".* FROM "parts" WHERE ("parts"."kit"=$1);)", {"1"}, ""},
        {R"(SELECT * FROM "parts" WHERE ("parts"."kit" IN ($1));)",
         {"1"},
         "failed to eager load parts"},
        "failed to bind eager loaded slice parts",
        "failed to close results in eager load on parts",
        "error occurred during iteration of eager loaded relations for parts",
        {kPartsUpdate, {"1", "2"}, "failed to update foreign table"},
        {},
        {}}},
      // Many-to-many from both sides: the link columns change places.
      {"notes.Boards",
       {{R"(SELECT "boards".* FROM "boards" INNER JOIN "note_boards" on "boards"."id" = "note_boards"."board_id" WHERE ("note_boards"."note_id"=$1);)",
         {"1"},
         ""},
        {R"(SELECT "boards"."id", "boards"."title", "a"."note_id" FROM "boards" INNER JOIN "note_boards" as "a" on "boards"."id" = "a"."board_id" WHERE ("a"."note_id" IN ($1));)",
         {"1"},
         "failed to eager load boards"},
        "failed to scan eager loaded results for boards",
        "failed to close results in eager load on boards",
        "error occurred during iteration of eager loaded relations for boards",
        {R"(insert into "note_boards" ("note_id", "board_id") values ($1, $2))",
         {"1", "2"},
         "failed to insert into join table"},
        {R"(delete from "note_boards" where "note_id" = $1 and "board_id" in ($2,$3))",
         {"1", "2", "3"},
         kRemoveBeforeSet},
        {R"(delete from "note_boards" where "note_id" = $1)", {"1"}, kRemoveBeforeSet}}},
      {"boards.Notes",
       {{R"(SELECT "notes".* FROM "notes" INNER JOIN "note_boards" on "notes"."id" = "note_boards"."note_id" WHERE ("note_boards"."board_id"=$1);)",
         {"1"},
         ""},
        {R"(SELECT "notes"."id", "notes"."body", "a"."board_id" FROM "notes" INNER JOIN "note_boards" as "a" on "notes"."id" = "a"."note_id" WHERE ("a"."board_id" IN ($1));)",
         {"1"},
         "failed to eager load notes"},
        "failed to scan eager loaded results for notes",
        "failed to close results in eager load on notes",
        "error occurred during iteration of eager loaded relations for notes",
        {R"(insert into "note_boards" ("board_id", "note_id") values ($1, $2))",
         {"1", "2"},
         "failed to insert into join table"},
        {R"(delete from "note_boards" where "board_id" = $1 and "note_id" in ($2,$3))",
         {"1", "2", "3"},
         kRemoveBeforeSet},
        {R"(delete from "note_boards" where "board_id" = $1)", {"1"}, kRemoveBeforeSet}}},
  };
  // Rule texts for every relation. With the first test matching observed texts to these, the fixed
  // literals here pin what the operations actually send.
  std::map<std::string, Texts> ruled;
  for (const TableDesc* t : AllTables()) {
    for (const RelationDesc& r : t->relations) {
      ruled[std::string(t->table) + "." + std::string(r.name)] = Expected(*t, r);
    }
  }
  for (const auto& [name, want] : fixed) {
    SCOPED_TRACE(name);
    // A fixed name missing from the descriptions fails here, before the comparison.
    ASSERT_TRUE(ruled.contains(name)) << "no such relation";
    EXPECT_EQ(ruled[name], want);
  }
}

}  // namespace
}  // namespace rv::db
