/*
 * Checks the exact SQL text each statement writer produces against the account tables and the test
 * tables. Each test builds an array of cases and compares every one with EXPECT_EQ under
 * SCOPED_TRACE, so one failure names its case and the rest still run. The insert cases show how a
 * record's field values decide which columns are inserted and which are read back with RETURNING.
 * The upsert and quoting cases trace the rules of BuildUpsertQueryPostgres and QuoteIdentifier one
 * branch at a time.
 */
#include "server/db/statements.h"

#include <gtest/gtest.h>

#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/db_statements.h"
#include "support/test_tables.h"

namespace rv::db {
namespace {

using test_support::InferredInsert;
using test_support::InferredUpdate;

class StatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // StartUp prepares the registered tables, and each test table is then prepared too, so every
    // TableDesc the cases use has its mappings before any statement is built.
    StartUp();
    for (const TableDesc* t : test_tables::TestTables()) PrepareTable(*t);
  }
};

TEST_F(StatementsTest, FixedStatementsOfTheAccountTables) {
  Organization org;
  Role role;
  Role role_updated;
  // Setting UpdateTS moves update_ts from the RETURNING list into the inserted columns, as the
  // fourth case expects.
  role_updated.UpdateTS = Time{};
  ProjectGroup group;
  User user;
  User master;
  // With IsReviewMaster set, is_review_master is inserted as $5 rather than returned.
  master.IsReviewMaster = true;
  struct Case {
    std::string got, want;
  } cases[] = {
      {InferredInsert(TableOf<Organization>(), &org),
       R"(INSERT INTO "organizations" ("id","name","created_by","create_ts") VALUES ($1,$2,$3,$4) RETURNING "short_name","description","cr_by_id","updated_by","upd_by_id","update_ts")"},
      {InferredUpdate(TableOf<Organization>()),
       R"(UPDATE "organizations" SET "name"=$1,"short_name"=$2,"description"=$3,"created_by"=$4,"cr_by_id"=$5,"create_ts"=$6,"updated_by"=$7,"upd_by_id"=$8,"update_ts"=$9 WHERE "id"=$10)"},
      {InferredInsert(TableOf<Role>(), &role),
       R"(INSERT INTO "roles" ("id","role","create_ts") VALUES ($1,$2,$3) RETURNING "update_ts")"},
      {InferredInsert(TableOf<Role>(), &role_updated),
       R"(INSERT INTO "roles" ("id","role","create_ts","update_ts") VALUES ($1,$2,$3,$4))"},
      {InferredUpdate(TableOf<Role>()),
       R"(UPDATE "roles" SET "role"=$1,"create_ts"=$2,"update_ts"=$3 WHERE "id"=$4)"},
      {InferredInsert(TableOf<ProjectGroup>(), &group),
       R"(INSERT INTO "project_groups" ("id","name","created_by","create_ts") VALUES ($1,$2,$3,$4) RETURNING "description","cr_by_id","updated_by","upd_by_id","update_ts","is_deleted")"},
      {InferredUpdate(TableOf<ProjectGroup>()),
       R"(UPDATE "project_groups" SET "name"=$1,"description"=$2,"created_by"=$3,"cr_by_id"=$4,"create_ts"=$5,"updated_by"=$6,"upd_by_id"=$7,"update_ts"=$8,"is_deleted"=$9 WHERE "id"=$10)"},
      {InferredInsert(TableOf<User>(), &user),
       R"(INSERT INTO "users" ("id","login","password","create_ts") VALUES ($1,$2,$3,$4) RETURNING "email","first_name","last_name","middle_name","update_ts","first_login","auth_type","is_review_master")"},
      {InferredInsert(TableOf<User>(), &master),
       R"(INSERT INTO "users" ("id","login","password","create_ts","is_review_master") VALUES ($1,$2,$3,$4,$5) RETURNING "email","first_name","last_name","middle_name","update_ts","first_login","auth_type")"},
      {InferredUpdate(TableOf<User>()),
       R"(UPDATE "users" SET "login"=$1,"password"=$2,"email"=$3,"first_name"=$4,"last_name"=$5,"middle_name"=$6,"create_ts"=$7,"update_ts"=$8,"first_login"=$9,"auth_type"=$10,"is_review_master"=$11 WHERE "id"=$12)"},
      {InsertStatement(TableOf<Organization>(), {}, {}),
       R"(INSERT INTO "organizations" DEFAULT VALUES)"},
      {FindStatement(TableOf<Organization>(), {}),
       R"(select * from "organizations" where "id"=$1)"},
      {FindStatement(TableOf<Organization>(), std::vector<std::string>{"name", "id"}),
       R"(select "name","id" from "organizations" where "id"=$1)"},
      {FindStatement(TableOf<Role>(), std::vector<std::string>{"role"}),
       R"(select "role" from "roles" where "id"=$1)"},
      // Only identifier paths are quoted: an expression stays as written.
      {FindStatement(TableOf<User>(), std::vector<std::string>{"login", "count(*)", "users.email"}),
       R"(select "login",count(*),"users"."email" from "users" where "id"=$1)"},
      {DeleteStatement(TableOf<ProjectGroup>()), R"(DELETE FROM "project_groups" WHERE "id"=$1)"},
      {ExistsStatement(TableOf<User>()),
       R"(select exists(select 1 from "users" where "id"=$1 limit 1))"},
      // A key not named id.
      {DeleteStatement(TableOf<test_tables::Kit>()), R"(DELETE FROM "kits" WHERE "name"=$1)"},
      {InferredUpdate(TableOf<test_tables::Kit>()),
       R"(UPDATE "kits" SET "note"=$1 WHERE "name"=$2)"},
  };
  // EXPECT rather than ASSERT, so every case runs even after one fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);  // names the table and the statement
    EXPECT_EQ(c.got, c.want);
  }
}

TEST_F(StatementsTest, TablesWithoutDefaultsNeverReadBackOnInsert) {
  test_tables::Blob blob;
  // Blob's expectation has no RETURNING clause: nothing is read back on insert.
  EXPECT_EQ(InferredInsert(TableOf<test_tables::Blob>(), &blob),
            R"(INSERT INTO "blobs" ("id") VALUES ($1))");
  // A database-assigned key is left out and read back while it is zero.
  test_tables::Board board;
  EXPECT_EQ(InferredInsert(TableOf<test_tables::Board>(), &board),
            R"(INSERT INTO "boards" ("title") VALUES ($1) RETURNING "id")");
  // A non-zero key is inserted like any other column, and the RETURNING clause disappears.
  board.ID = 7;
  EXPECT_EQ(InferredInsert(TableOf<test_tables::Board>(), &board),
            R"(INSERT INTO "boards" ("id","title") VALUES ($1,$2))");
}

TEST_F(StatementsTest, UpsertStatements) {
  using V = std::vector<std::string>;
  const V insert = {"id", "name", "created_by", "create_ts"};
  const V update = {"name", "short_name"};
  const V returned = {"id", "description"};
  const V key = {"id"};
  // The table is passed already quoted, since the upsert writes it verbatim.
  const std::string table = "\"organizations\"";
  const std::string values =
      R"(INSERT INTO "organizations" ("id", "name", "created_by", "create_ts") VALUES ($1,$2,$3,$4) ON CONFLICT )";
  struct Case {
    const char* name;
    bool flag;
    V conflict, update, insert, returned;
    // `{}` leaves conflict_target and update_set empty, so the generated target and assignments
    // are used.
    UpsertOptions options;
    std::string want;
  } cases[] = {
      {"update on the key",
       true,
       key,
       update,
       insert,
       returned,
       {},
       values +
           R"(("id") DO UPDATE SET "name" = EXCLUDED."name","short_name" = EXCLUDED."short_name" RETURNING "id", "description")"},
      {"no flag, no conflict columns: two blanks",
       false,
       {},
       update,
       insert,
       {},
       {},
       values + " DO NOTHING"},
      {"no flag writes DO NOTHING despite update columns",
       false,
       key,
       update,
       insert,
       returned,
       {},
       values + R"(("id") DO NOTHING RETURNING "id", "description")"},
      {"flag without update columns",
       true,
       key,
       {},
       insert,
       {},
       {},
       values + R"(("id") DO NOTHING)"},
      {"empty update names are skipped",
       true,
       key,
       V{"", "name", ""},
       insert,
       {},
       {},
       values + R"(("id") DO UPDATE SET "name" = EXCLUDED."name")"},
      {"options replace target and assignments",
       true,
       key,
       update,
       insert,
       {},
       {.conflict_target = "ON CONSTRAINT organizations_pkey", .update_set = "name = 'x'"},
       values + "ON CONSTRAINT organizations_pkey DO UPDATE SET name = 'x'"},
      {"no insert column",
       true,
       key,
       V{"name"},
       {},
       {},
       {},
       R"(INSERT INTO "organizations" DEFAULT VALUES ON CONFLICT ("id") DO UPDATE SET "name" = EXCLUDED."name")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call takes returned, update, conflict and insert in that order, not in the order of the
    // Case fields.
    EXPECT_EQ(BuildUpsertQueryPostgres(table, c.flag, c.returned, c.update, c.conflict, c.insert,
                                       c.options),
              c.want);
  }
}

TEST_F(StatementsTest, IdentifierQuoting) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"name", R"("name")"},
      {"users.id", R"("users"."id")"},
      {R"("users".id)", R"("users"."id")"},
      {R"("x".*)", R"("x".*)"},
      {"users.*", R"("users".*)"},
      {"my-table.id", R"("my-table"."id")"},
      {"a.my-col", "a.my-col"},  // hyphens only in the first part
      {"NuLL", "NuLL"},
      {"?", "?"},
      {"count(*)", "count(*)"},
      {"1abc", "1abc"},
      {"a b", "a b"},
      {"", ""},
      {"Name_2", R"("Name_2")"},
  };
  // "a.my-col" and "" come back unchanged because IsIdentifierPath rejects them, and "NuLL"
  // because null in any case is kept bare.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteIdentifier(c.in), c.want);
  }
  // QuoteName wraps any text and doubles the inner quote, unlike QuoteIdentifier.
  EXPECT_EQ(QuoteName(R"(we"ird)"), R"("we""ird")");
  EXPECT_EQ(QuoteName("plain"), R"("plain")");
}

TEST_F(StatementsTest, ListAndRelationStatements) {
  const TableDesc& orgs = TableOf<Organization>();
  const std::vector<std::string> set = {"name", "short_name"};
  // The bare 2 converts implicitly to ListKeys(2), the OR form for two records; the set takes $1
  // and $2 and the keys $3 and $4.
  EXPECT_EQ(SliceUpdateAllStatement(orgs, set, 2),
            R"(UPDATE "organizations" SET "name"=$1,"short_name"=$2 WHERE ("id"=$3) OR ("id"=$4))");
  EXPECT_EQ(SliceDeleteAllStatement(orgs, 2),
            R"(DELETE FROM "organizations" WHERE ("id"=$1) OR ("id"=$2))");
  // A single record is still parenthesised.
  EXPECT_EQ(ReloadAllStatement(TableOf<User>(), 1),
            R"(SELECT "users".* FROM "users" WHERE ("id"=$1))");
  EXPECT_EQ(SetColumnStatement(orgs, "cr_by_id"),
            R"(UPDATE "organizations" SET "cr_by_id"=$1 WHERE "id"=$2)");
  // Kit's key column is name, so the WHERE uses it instead of id.
  EXPECT_EQ(SetColumnStatement(TableOf<test_tables::Kit>(), "note"),
            R"(UPDATE "kits" SET "note"=$1 WHERE "name"=$2)");
  // DetachAllStatement takes the bare table name and quotes it itself, unlike the upsert's table.
  EXPECT_EQ(DetachAllStatement("organizations", "cr_by_id"),
            R"(update "organizations" set "cr_by_id" = null where "cr_by_id" = $1)");
}

}  // namespace
}  // namespace rv::db
