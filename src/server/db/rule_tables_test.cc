// The rule, filter, search, template and checker tables as their
// descriptions give them: the column lists, the fixed statements and the
// relation texts the core writes over them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/db/columns.h"
#include "server/db/ops.h"
#include "server/db/query.h"
#include "server/db/record.h"
#include "server/db/relations.h"
#include "server/db/startup.h"
#include "server/db/statements.h"
#include "server/db/tables.h"
#include "support/db_statements.h"
#include "support/fake_executor.h"

namespace rv::db {
namespace {

using test_support::AllColumns;
using test_support::InferredInsert;
using test_support::InferredUpdate;
using test_support::Joined;
using test_support::SentUpsert;

// Every test runs StartUp before it reads any table description or builds any statement.
class RuleTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { StartUp(); }
};

TEST_F(RuleTablesTest, ColumnListsNamesAndCapabilities) {
  // One row per table, with the lists written as column names separated by single spaces, in the
  // order the description lists the columns.
  struct Case {
    const TableDesc& t;
    const char* plural;
    // In every row, the required and defaulted lists together name each column exactly once, and
    // each keeps the column order. For example, the nine Filters columns split into four required
    // (id container create_ts created_by) and five defaulted (name is_active data update_ts
    // cr_by_id). SearchIndexedDocs has nothing defaulted, so its list is the empty string.
    const char *columns, *required, *defaulted, *key;
    // One flag is checked against both capabilities.query and capabilities.list, so each table has
    // both or neither. Here only CustomFilters and SearchIndexedDocs have neither.
    bool query;
  } cases[] = {
      {TableOf<Filter>(), "Filters",
       "id name container is_active data create_ts update_ts created_by cr_by_id",
       "id container create_ts created_by", "name is_active data update_ts cr_by_id", "id", true},
      {TableOf<CustomFilter>(), "CustomFilters",
       "id scope_id scope_kind name data created_by created_by_id update_by_id update_by "
       "create_ts update_ts",
       "id scope_kind name created_by created_by_id create_ts",
       "scope_id data update_by_id update_by update_ts", "id", false},
      {TableOf<CopyAction>(), "CopyActions", "id details created_by cr_by_id create_ts",
       "details created_by create_ts", "id cr_by_id", "id", true},
      {TableOf<CopyActionRule>(), "CopyActionRules", "id source target action",
       "source target action", "id", "id", true},
      {TableOf<MatchAction>(), "MatchActions",
       "id marker_id_1 marker_id_2 common_inv old_inv1 old_inv2 created_by details cr_by_id "
       "create_ts update_ts container applied",
       "marker_id_1 marker_id_2 common_inv old_inv1 old_inv2 created_by create_ts container",
       "id details cr_by_id update_ts applied", "id", true},
      {TableOf<SearchResult>(), "SearchResults", "id create_ts last_access details cache_key",
       "id create_ts last_access details", "cache_key", "id", true},
      {TableOf<SearchIndex>(), "SearchIndices", "id ref details result_id", "ref result_id",
       "id details", "id", true},
      {TableOf<Template>(), "Templates",
       "name details template create_ts update_ts created_by cr_by_id", "name create_ts created_by",
       "details template update_ts cr_by_id", "name", true},
      {TableOf<CheckersConfig>(), "CheckersConfigs",
       "id name trovi_version details create_ts created_by cr_by_id update_ts updated_by "
       "upd_by_id is_active",
       "id name trovi_version create_ts created_by",
       "details cr_by_id update_ts updated_by upd_by_id is_active", "id", true},
      {TableOf<Checker>(), "Checkers",
       "id config_id checker_id situation reliability severity languages tools description "
       "status created_by cr_by_id create_ts update_ts updated_by upd_by_id details origin",
       "config_id checker_id create_ts",
       "id situation reliability severity languages tools description status created_by "
       "cr_by_id update_ts updated_by upd_by_id details origin",
       "id", true},
      {TableOf<SearchIndexedDoc>(), "SearchIndexedDocs", "id create_ts", "id create_ts", "", "id",
       false},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the table name, because the loop body is the same for every row.
    SCOPED_TRACE(c.t.table);
    // Joined turns column indices into the space-separated names of that description, so any
    // change of order or name shows up as a string mismatch.
    EXPECT_EQ(Joined(c.t, AllColumns(c.t)), c.columns);
    EXPECT_EQ(Joined(c.t, c.t.required), c.required);
    EXPECT_EQ(Joined(c.t, c.t.defaulted), c.defaulted);
    // Each table here has a one-column key. Templates is the only one keyed by name, which is why
    // its statements below have "name"=$n where the others have "id".
    EXPECT_EQ(Joined(c.t, c.t.keys), c.key);
    EXPECT_EQ(c.t.plural, c.plural);
    EXPECT_EQ(c.t.capabilities.query, c.query);
    // list is compared with the same expected flag as query, not with a flag of its own.
    EXPECT_EQ(c.t.capabilities.list, c.query);
  }
  // The key and document kinds the finders bind and the writes check.
  for (const TableDesc* t :
       {&TableOf<CopyAction>(), &TableOf<CopyActionRule>(), &TableOf<MatchAction>(),
        &TableOf<SearchIndex>(), &TableOf<Checker>()}) {
    // keys[0] indexes into columns. For these five tables the key is an int64.
    EXPECT_EQ(t->columns[t->keys[0]].kind, ValueKind::kInt64) << t->table;
    // A key with a database default is left out of the insert and read back. The copy_action
    // insert below shows this: "id" stands in RETURNING, not in the column list.
    EXPECT_TRUE(t->columns[t->keys[0]].has_default) << t->table;
  }
  // Aliases are checked as literals. CheckersConfigs, for example, has the alias checkersConfig.
  EXPECT_EQ(TableOf<CheckersConfig>().alias, "checkersConfig");
  EXPECT_EQ(TableOf<SearchIndex>().alias, "searchIndex");
  // The two documents that must hold one JSON value.
  for (const ColumnDesc* c :
       {&TableOf<CopyAction>().columns[1], &TableOf<SearchResult>().columns[3]}) {
    // The indices follow the column lists above: copy_action's second column and search_results'
    // fourth are both details.
    EXPECT_EQ(c->name, "details");
    EXPECT_EQ(c->kind, ValueKind::kJson);
    // Neither details column may be null, even though both are JSON.
    EXPECT_FALSE(c->nullable);
  }
  // Indices 6 and 7 of the Checkers list are languages and tools.
  EXPECT_EQ(TableOf<Checker>().columns[6].kind, ValueKind::kTextArray);
  EXPECT_EQ(TableOf<Checker>().columns[7].kind, ValueKind::kTextArray);
}

// The statements that differ by the record's fields or by the table's key
// and defaults, and the literal rows of the copy actions' statements
// (every_table_test.cc carries their templates to every table).
TEST_F(RuleTablesTest, FixedStatements) {
  // A default-constructed record leaves every defaulted field unset. Here CRByID is empty, so
  // cr_by_id is left to the database and returned by the insert.
  CopyAction action;
  CopyAction action_by;
  // Setting a defaulted field moves it from RETURNING into the written columns. With a creator,
  // the insert has four values and returns only "id".
  action_by.CRByID = "u1";
  // A false Applied counts as unset, so "applied" is returned rather than written.
  MatchAction match;
  MatchAction match_applied;
  // A true Applied is written as the ninth value, after container, and drops out of RETURNING.
  match_applied.Applied = true;
  // The template's name is required, not defaulted, so the insert writes it and returns only the
  // four defaulted columns.
  Template templ;
  // SearchIndexedDocs has no defaulted column, so its insert carries no RETURNING clause at all.
  SearchIndexedDoc doc;
  // got is the text the library built and want is the exact statement. Among the rows: update sets
  // every non-key column in column order, with the key as the last placeholder. The sizes 2 passed
  // to SliceDeleteAllStatement and ReloadAllStatement give two parenthesized key conditions joined
  // by OR. The third SentUpsert argument true gives DO UPDATE, whose SET names every non-key
  // column, defaulted ones included. The argument false gives DO NOTHING with an empty conflict
  // target, which leaves two spaces after ON CONFLICT.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      // copy_action: a database-assigned key
      {"copy_action insert", InferredInsert(TableOf<CopyAction>(), &action),
       R"(INSERT INTO "copy_action" ("details","created_by","create_ts") VALUES ($1,$2,$3) RETURNING "id","cr_by_id")"},
      {"copy_action insert with a creator", InferredInsert(TableOf<CopyAction>(), &action_by),
       R"(INSERT INTO "copy_action" ("details","created_by","cr_by_id","create_ts") VALUES ($1,$2,$3,$4) RETURNING "id")"},
      {"copy_action update", InferredUpdate(TableOf<CopyAction>()),
       R"(UPDATE "copy_action" SET "details"=$1,"created_by"=$2,"cr_by_id"=$3,"create_ts"=$4 WHERE "id"=$5)"},
      {"copy_action find", FindStatement(TableOf<CopyAction>(), {}),
       R"(select * from "copy_action" where "id"=$1)"},
      {"copy_action exists", ExistsStatement(TableOf<CopyAction>()),
       R"(select exists(select 1 from "copy_action" where "id"=$1 limit 1))"},
      {"copy_action delete", DeleteStatement(TableOf<CopyAction>()),
       R"(DELETE FROM "copy_action" WHERE "id"=$1)"},
      {"copy_action delete all", SliceDeleteAllStatement(TableOf<CopyAction>(), 2),
       R"(DELETE FROM "copy_action" WHERE ("id"=$1) OR ("id"=$2))"},
      {"copy_action reload all", ReloadAllStatement(TableOf<CopyAction>(), 2),
       R"(SELECT "copy_action".* FROM "copy_action" WHERE ("id"=$1) OR ("id"=$2))"},
      // match_actions: a false applied is left to the database, a true one
      // is written last; an upsert of key 0 never names the key.
      {"match_actions insert", InferredInsert(TableOf<MatchAction>(), &match),
       R"(INSERT INTO "match_actions" ("marker_id_1","marker_id_2","common_inv","old_inv1","old_inv2","created_by","create_ts","container") VALUES ($1,$2,$3,$4,$5,$6,$7,$8) RETURNING "id","details","cr_by_id","update_ts","applied")"},
      {"match_actions insert, applied", InferredInsert(TableOf<MatchAction>(), &match_applied),
       R"(INSERT INTO "match_actions" ("marker_id_1","marker_id_2","common_inv","old_inv1","old_inv2","created_by","create_ts","container","applied") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9) RETURNING "id","details","cr_by_id","update_ts")"},
      {"match_actions upsert", SentUpsert(TableOf<MatchAction>(), &match, true),
       R"(INSERT INTO "match_actions" ("marker_id_1", "marker_id_2", "common_inv", "old_inv1", "old_inv2", "created_by", "create_ts", "container") VALUES ($1,$2,$3,$4,$5,$6,$7,$8) ON CONFLICT ("id") DO UPDATE SET "marker_id_1" = EXCLUDED."marker_id_1","marker_id_2" = EXCLUDED."marker_id_2","common_inv" = EXCLUDED."common_inv","old_inv1" = EXCLUDED."old_inv1","old_inv2" = EXCLUDED."old_inv2","created_by" = EXCLUDED."created_by","details" = EXCLUDED."details","cr_by_id" = EXCLUDED."cr_by_id","create_ts" = EXCLUDED."create_ts","update_ts" = EXCLUDED."update_ts","container" = EXCLUDED."container","applied" = EXCLUDED."applied" RETURNING "id", "details", "cr_by_id", "update_ts", "applied")"},
      // templates: every key condition names "name"
      {"templates insert", InferredInsert(TableOf<Template>(), &templ),
       R"(INSERT INTO "templates" ("name","create_ts","created_by") VALUES ($1,$2,$3) RETURNING "details","template","update_ts","cr_by_id")"},
      {"templates find", FindStatement(TableOf<Template>(), {}),
       R"(select * from "templates" where "name"=$1)"},
      {"templates exists", ExistsStatement(TableOf<Template>()),
       R"(select exists(select 1 from "templates" where "name"=$1 limit 1))"},
      {"templates delete", DeleteStatement(TableOf<Template>()),
       R"(DELETE FROM "templates" WHERE "name"=$1)"},
      {"templates update", InferredUpdate(TableOf<Template>()),
       R"(UPDATE "templates" SET "details"=$1,"template"=$2,"create_ts"=$3,"update_ts"=$4,"created_by"=$5,"cr_by_id"=$6 WHERE "name"=$7)"},
      {"templates reload all", ReloadAllStatement(TableOf<Template>(), 2),
       R"(SELECT "templates".* FROM "templates" WHERE ("name"=$1) OR ("name"=$2))"},
      {"templates upsert", SentUpsert(TableOf<Template>(), &templ, true),
       R"(INSERT INTO "templates" ("name", "create_ts", "created_by") VALUES ($1,$2,$3) ON CONFLICT ("name") DO UPDATE SET "details" = EXCLUDED."details","template" = EXCLUDED."template","create_ts" = EXCLUDED."create_ts","update_ts" = EXCLUDED."update_ts","created_by" = EXCLUDED."created_by","cr_by_id" = EXCLUDED."cr_by_id" RETURNING "name", "details", "template", "update_ts", "cr_by_id")"},
      // search_indexed_docs: nothing defaulted, so nothing returned by an
      // insert, while an upsert still returns the key.
      {"search_indexed_docs insert", InferredInsert(TableOf<SearchIndexedDoc>(), &doc),
       R"(INSERT INTO "search_indexed_docs" ("id","create_ts") VALUES ($1,$2))"},
      {"search_indexed_docs update", InferredUpdate(TableOf<SearchIndexedDoc>()),
       R"(UPDATE "search_indexed_docs" SET "create_ts"=$1 WHERE "id"=$2)"},
      {"search_indexed_docs upsert", SentUpsert(TableOf<SearchIndexedDoc>(), &doc, true),
       R"(INSERT INTO "search_indexed_docs" ("id", "create_ts") VALUES ($1,$2) ON CONFLICT ("id") DO UPDATE SET "create_ts" = EXCLUDED."create_ts" RETURNING "id")"},
      {"search_indexed_docs upsert, do nothing",
       SentUpsert(TableOf<SearchIndexedDoc>(), &doc, false),
       R"(INSERT INTO "search_indexed_docs" ("id", "create_ts") VALUES ($1,$2) ON CONFLICT  DO NOTHING RETURNING "id")"},
  };
  // Each expected string is compared byte for byte, so a change in spacing, quoting or placeholder
  // numbering fails the case. The name passed to SCOPED_TRACE shows which one failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The setter statements the relation operations send, each on its own
// column and the table's key.
TEST_F(RuleTablesTest, RelationSetterStatements) {
  // column is the relation's own column on the table. In each statement the new value is $1 and
  // the table's key is $2, so Templates matches on "name".
  struct Case {
    const TableDesc& t;
    std::string_view column;
    const char* want;
  } cases[] = {
      {TableOf<CopyActionRule>(), "action",
       R"(UPDATE "copy_action_rule" SET "action"=$1 WHERE "id"=$2)"},
      {TableOf<SearchIndex>(), "result_id",
       R"(UPDATE "search_index" SET "result_id"=$1 WHERE "id"=$2)"},
      {TableOf<Template>(), "cr_by_id", R"(UPDATE "templates" SET "cr_by_id"=$1 WHERE "name"=$2)"},
      {TableOf<CheckersConfig>(), "upd_by_id",
       R"(UPDATE "checkers_config" SET "upd_by_id"=$1 WHERE "id"=$2)"},
  };
  // One SetColumnStatement call per row, with the table name labelling any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.table);
    // Only the named column is set; no other column of the table appears in the statement.
    EXPECT_EQ(SetColumnStatement(c.t, c.column), c.want);
  }
  // No relation where a column only looks like one.
  EXPECT_TRUE(TableOf<CustomFilter>().relations.empty());
  // SearchIndexedDocs has only id and create_ts, so there is nothing to relate.
  EXPECT_TRUE(TableOf<SearchIndexedDoc>().relations.empty());
  // Checkers has config_id, checker_id, cr_by_id and upd_by_id, yet exactly two relations, so a
  // column ending in _id is not a relation by its name alone. Which two they are is not checked
  // here.
  EXPECT_EQ(TableOf<Checker>().relations.size(), 2u);
}

}  // namespace
}  // namespace rv::db
