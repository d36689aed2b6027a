/*
 * Tests that BuildQuery turns Query values into statement text with numbered $n placeholders and
 * an ordered argument list. Queries come from the table starter (through Starter), the to-one and
 * to-many relation starters, or NewQuery over raw modifiers. Tests then set the finisher fields
 * (limit, count, update, del) directly before building, as a finisher would. Arguments are
 * compared as their parameter text through Texts. Every test runs after StartUp, which prepares
 * the generated tables that the starters read.
 */
#include "server/db/query.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/db/startup.h"
#include "server/db/tables.h"

namespace rv::db {
namespace {

class QueryTest : public ::testing::Test {
 protected:
  // Runs before each test so the registered tables are prepared before any starter or BuildQuery
  // reads their descriptions.
  void SetUp() override { StartUp(); }
};

// Converts each argument to its parameter text, with nullopt for NULL, so expectations can be
// plain strings; for example, Args(1) shows up as "1".
std::vector<std::optional<std::string>> Texts(const std::vector<sql::Value>& args) {
  std::vector<std::optional<std::string>> out;
  for (const sql::Value& v : args) out.push_back(sql::ParamText(v));
  return out;
}

// The Organization table's starter with no modifiers selects "organizations".* from
// "organizations", which is the base every case below builds on.
Query Starter(std::vector<QueryMod> mods = {}) { return TableQuery(TableOf<Organization>(), mods); }

TEST_F(QueryTest, StarterFormsOfEachFinisher) {
  Query all = Starter();
  Query one = Starter();
  one.limit = 1;
  Query count = Starter();
  // The selection is cleared alongside setting count, so the statement has COUNT(*) in place of
  // the table's columns.
  count.select.clear(), count.count = true;
  // The exists form is the count form plus LIMIT 1, so it is copied from count rather than built
  // again.
  Query exists = count;
  exists.limit = 1;
  Query update = Starter();
  // The names are given out of byte order, so the expected SET order and the argument order ("n"
  // as $1, "s" as $2) show that the builder sorts them.
  update.update = {{"short_name", "s"}, {"name", "n"}};
  Query del = Starter();
  del.del = true;
  struct Case {
    const Query& q;
    const char* want;
  } cases[] = {
      {all, R"(SELECT "organizations".* FROM "organizations";)"},
      {one, R"(SELECT "organizations".* FROM "organizations" LIMIT 1;)"},
      {count, R"(SELECT COUNT(*) FROM "organizations";)"},
      {exists, R"(SELECT COUNT(*) FROM "organizations" LIMIT 1;)"},
      // The change map's names in byte order.
      {update, R"(UPDATE "organizations" SET "name" = $1, "short_name" = $2;)"},
      {del, R"(DELETE FROM "organizations";)"},
  };
  // SCOPED_TRACE tags a failure with the expected text, which identifies the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(BuildQuery(c.q).text, c.want);
  }
  // The arguments follow the sorted SET order: name's "n" is bound first, then short_name's "s".
  EXPECT_EQ(Texts(BuildQuery(update).args), (std::vector<std::optional<std::string>>{"n", "s"}));
  // No modifier at all: no FROM part chosen yet.
  EXPECT_TRUE(NewQuery({}).from.empty());
}

TEST_F(QueryTest, StarterKeepsTheCallersListAndSelection) {
  // A caller's Select replaces the default "organizations".* selection, and its Where's ? becomes
  // $1.
  std::vector<QueryMod> mods = {qm::Select({"name"}), qm::Where("name = ?", Args("x"))};
  const Query q = Starter(mods);
  // The caller's list still holds both modifiers after the starter has used them.
  EXPECT_EQ(mods.size(), 2u);
  EXPECT_EQ(BuildQuery(q).text, R"(SELECT "name" FROM "organizations" WHERE (name = $1);)");
}

TEST_F(QueryTest, RelationQueries) {
  const TableDesc& users = TableOf<User>();
  const TableDesc& orgs = TableOf<Organization>();
  // Looks a relation up by name in a table's generated descriptions and reports a failed
  // expectation when the name is absent.
  auto relation = [](const TableDesc& t, std::string_view name) -> const RelationDesc& {
    auto it = std::find_if(t.relations.begin(), t.relations.end(),
                           [&](const RelationDesc& r) { return r.name == name; });
    EXPECT_NE(it, t.relations.end()) << name;
    return *it;
  };
  const RelationDesc& cr_by = relation(orgs, "CRBy");
  const RelationDesc& cr_by_orgs = relation(users, "CRByOrganizations");
  // To-one: the relation's condition first, unqualified, blanks around "=".
  Query to_one = ToOneRelationQuery(users, cr_by, Arg(std::optional<std::string>{}), {});
  BuiltQuery b = BuildQuery(to_one);
  EXPECT_EQ(b.text, R"(SELECT "users".* FROM "users" WHERE ("id" = $1);)");
  EXPECT_EQ(Texts(b.args), (std::vector<std::optional<std::string>>{std::nullopt}));
  const std::vector<QueryMod> caller = {qm::Where("created_by = ?", Args("me"))};
  // The caller's condition is appended after the relation's condition, so the relation's key stays
  // $1.
  b = BuildQuery(ToOneRelationQuery(users, cr_by, Arg("u1"), caller));
  EXPECT_EQ(b.text, R"(SELECT "users".* FROM "users" WHERE ("id" = $1) AND (created_by = $2);)");
  // To-many: the caller's conditions first, the relation's last and qualified.
  b = BuildQuery(ToManyRelationQuery(orgs, cr_by_orgs, Arg("u1"), caller));
  EXPECT_EQ(
      b.text,
      R"(SELECT "organizations".* FROM "organizations" WHERE (created_by = $1) AND ("organizations"."cr_by_id"=$2);)");
  EXPECT_EQ(Texts(b.args), (std::vector<std::optional<std::string>>{"me", "u1"}));
  // In an update, the SET value takes $1 ahead of the relation condition's $2.
  Query update = ToManyRelationQuery(orgs, relation(users, "UpdByOrganizations"), Arg("u1"), {});
  update.update = {{"description", "d"}};
  EXPECT_EQ(
      BuildQuery(update).text,
      R"(UPDATE "organizations" SET "description" = $1 WHERE ("organizations"."upd_by_id"=$2);)");
}

// Each case builds a query from raw modifiers through NewQuery. It checks the rewriting of
// placeholders, IN lists (empty ones become 1=0 or 1=1), ORs, groups, joins, comments, quoting and
// the order of the SELECT parts.
TEST_F(QueryTest, StatementWriterForms) {
  struct Case {
    const char* name;
    std::vector<QueryMod> mods;
    const char* want;
    std::vector<std::optional<std::string>> args;
  } cases[] = {
      {"loader IN",
       {qm::From("users"), qm::WhereIn("users.id in ?", Args("a", "b", "c"))},
       R"(SELECT * FROM "users" WHERE ("users"."id" IN ($1,$2,$3));)",
       {"a", "b", "c"}},
      {"empty IN and NOT IN",
       {qm::From("t"), qm::WhereIn("id in ?", {}), qm::WhereNotIn("id not in ?", {})},
       R"(SELECT * FROM "t" WHERE (1=0) AND (1=1);)",
       {}},
      {"NOT IN",
       {qm::From("t"), qm::WhereNotIn("id NOT IN ?", Args(1, 2))},
       R"(SELECT * FROM "t" WHERE ("id" NOT IN ($1,$2));)",
       {"1", "2"}},
      {"row IN",
       {qm::From("t"), qm::WhereIn("a,b in ?", Args(1, 2, 3, 4))},
       R"(SELECT * FROM "t" WHERE ("a","b" IN (($1,$2),($3,$4)));)",
       {"1", "2", "3", "4"}},
      {"escaped placeholder and OR",
       {qm::From("t"), qm::Where("a = ? or b \\? c", Args(1)), qm::Or("c = ?", Args(2))},
       R"(SELECT * FROM "t" WHERE (a = $1 or b ? c) OR (c = $2);)",
       {"1", "2"}},
      {"groups write no parentheses of their own",
       {qm::From("t"), qm::Where("a = ?", Args(1)),
        qm::OrExpr({qm::Where("b = ?", Args(2)), qm::Where("c = ?", Args(3))})},
       R"(SELECT * FROM "t" WHERE a = $1 OR (b = $2 AND c = $3);)",
       {"1", "2", "3"}},
      {"join arguments first, joined paths aliased",
       {qm::Select({"users.id", "name", "count(*)"}), qm::From("users"),
        qm::InnerJoin("orgs o on o.cr_by_id = users.id and o.x = ?", Args(1)),
        qm::Where("users.login = ?", Args("l"))},
       R"(SELECT "users"."id" as "users.id", "name", count(*) FROM "users" INNER JOIN orgs o on o.cr_by_id = users.id and o.x = $1 WHERE (users.login = $2);)",
       {"1", "l"}},
      {"join with no selection",
       {qm::From("users"), qm::InnerJoin("orgs on true")},
       R"(SELECT "users".* FROM "users" INNER JOIN orgs on true;)",
       {}},
      {"every SELECT part in order",
       {qm::Comment("one\ntwo"), qm::With("w AS (SELECT ?)", Args(0)), qm::From("t"),
        qm::Where("a = ?", Args(1)), qm::GroupBy("a"), qm::Having("count(*) > ?", Args(2)),
        qm::OrderBy("a desc"), qm::Limit(5), qm::Offset(10), qm::For("UPDATE")},
       "-- one\n-- two\nWITH w AS (SELECT $1) SELECT * FROM \"t\" WHERE (a = $2) GROUP BY a "
       "HAVING count(*) > $3 ORDER BY a desc LIMIT 5 OFFSET 10 FOR UPDATE;",
       {"0", "1", "2"}},
      {"comment lines end at CR, LF and CR LF",
       {qm::Comment("a\rb\r\nc\n\rd"), qm::From("t")},
       "-- a\n-- b\n-- c\n-- \n-- d\nSELECT * FROM \"t\";",
       {}},
      {"quoted parts and comments keep their ? and \\?",
       {qm::From("t"), qm::Where(R"(a = 'x?\?' and "b?" = ? and c = $q$?$q$ /* ? */ -- ?)"
                                 "\n and d \\? e",
                                 Args(1))},
       "SELECT * FROM \"t\" WHERE (a = 'x?\\?' and \"b?\" = $1 and c = $q$?$q$ /* ? */ -- ?\n "
       "and d ? e);",
       {"1"}},
      {"distinct", {qm::From("t"), qm::Distinct("a")}, R"(SELECT DISTINCT a FROM "t";)", {}},
      {"m2m loader select list",
       {qm::Select({R"("group_review"."id", "a"."comment_id")"}), qm::From(R"("group_review")"),
        qm::InnerJoin(
            R"("group_review_comments" as "a" on "group_review"."id" = "a"."group_review_id")"),
        qm::WhereIn(R"("a"."comment_id" in ?)", Args(1, 2))},
       R"(SELECT "group_review"."id", "a"."comment_id" FROM "group_review" INNER JOIN "group_review_comments" as "a" on "group_review"."id" = "a"."group_review_id" WHERE ("a"."comment_id" IN ($1,$2));)",
       {"1", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No table starter is used here, so FROM comes only from qm::From, and without a selection the
    // statement is SELECT *.
    const BuiltQuery b = BuildQuery(NewQuery(c.mods));
    EXPECT_EQ(b.text, c.want);
    EXPECT_EQ(Texts(b.args), c.args);
  }
}

// A count over a grouped query wraps the whole select in a subquery aliased q, so that the groups
// are counted rather than the rows.
TEST_F(QueryTest, CountOverGroupsAndNumberingAfterSet) {
  Query grouped =
      NewQuery(std::vector<QueryMod>{qm::From("t"), qm::Where("a = ?", Args(1)), qm::GroupBy("a")});
  grouped.count = true;
  EXPECT_EQ(BuildQuery(grouped).text,
            R"(SELECT COUNT(*) FROM (SELECT * FROM "t" WHERE (a = $1) GROUP BY a) AS q;)");
  // SET values are numbered first, then the conditions and IN keys.
  Query update = NewQuery(std::vector<QueryMod>{qm::From("t"), qm::Where("a = ?", Args(1)),
                                                qm::WhereIn("b in ?", Args(2, 3))});
  // The names are sorted to "y", "z", so 8 and 9 take $1 and $2. The WHERE value 1 then takes $3
  // and the IN keys 2 and 3 take $4 and $5.
  update.update = {{"z", 9}, {"y", 8}};
  const BuiltQuery b = BuildQuery(update);
  EXPECT_EQ(b.text, R"(UPDATE "t" SET "y" = $1, "z" = $2 WHERE (a = $3) AND ("b" IN ($4,$5));)");
  EXPECT_EQ(Texts(b.args), (std::vector<std::optional<std::string>>{"8", "9", "1", "2", "3"}));
  Query del = NewQuery(std::vector<QueryMod>{qm::From("t"), qm::Where("a = ?", Args(1))});
  // A delete keeps the query's WHERE part but drops its selection.
  del.del = true;
  EXPECT_EQ(BuildQuery(del).text, R"(DELETE FROM "t" WHERE (a = $1);)");
}

// Load modifiers are only recorded in q.loads, in the order given and each with its own modifiers,
// for a finisher to run later.
TEST_F(QueryTest, LoadRequestsAreKeptForTheFinisher) {
  const Query q =
      Starter({qm::Load("CRBy", {qm::Where("login = ?", Args("x"))}), qm::Load("UpdBy")});
  // ASSERT stops the test before the indexing below when fewer than two loads were kept.
  ASSERT_EQ(q.loads.size(), 2u);
  EXPECT_EQ(q.loads[0].path, "CRBy");
  EXPECT_EQ(q.loads[0].mods.size(), 1u);
  EXPECT_EQ(q.loads[1].path, "UpdBy");
  // Loading changes nothing in the statement itself.
  EXPECT_EQ(BuildQuery(q).text, R"(SELECT "organizations".* FROM "organizations";)");
}

}  // namespace
}  // namespace rv::db
