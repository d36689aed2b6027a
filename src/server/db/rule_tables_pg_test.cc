// The rule, filter, search and template tables against a real PostgreSQL:
// the database-assigned key and defaulted flag of match actions, the two
// not-null documents checked before sending and refused when read as NULL,
// the templates keyed by name from both ends of their creator relation, and
// the to-many relations over a not-null key. A recording executor shows the
// statements the server got.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "server/db/errors.h"
#include "server/db/ops.h"
#include "server/db/relations.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "sql/postgres.h"
#include "support/db_pg_test.h"
#include "support/recording_executor.h"

namespace rv::db {
namespace {

using test_support::Recording;
using Args = std::vector<std::optional<std::string>>;

using test_support::At;

class DbRuleTablesPgTest : public test_support::DbPgTest {
 protected:
  static MatchAction NewMatch() {
    MatchAction m;
    m.MarkerID1 = "m1";
    m.MarkerID2 = "m2";
    m.CommonInv = "c";
    m.OldInv1 = "o1";
    m.OldInv2 = "o2";
    m.CreatedBy = "ann";
    m.CreateTS = At("2024-04-01T00:00:00Z");
    m.Container = "p";
    return m;
  }
  static std::shared_ptr<CopyAction> NewCopyAction(std::string details) {
    auto a = std::make_shared<CopyAction>();
    a->Details = Json{std::move(details)};
    a->CreatedBy = "ann";
    a->CreateTS = At("2024-04-01T00:00:00Z");
    return a;
  }
  static std::shared_ptr<SearchResult> NewSearchResult(std::string id, std::string details) {
    auto r = std::make_shared<SearchResult>();
    r->ID = std::move(id);
    r->CreateTS = At("2024-04-01T00:00:00Z");
    r->LastAccess = At("2024-04-02T00:00:00Z");
    r->Details = Json{std::move(details)};
    return r;
  }
  static std::shared_ptr<Template> NewTemplate(std::string name) {
    auto t = std::make_shared<Template>();
    t->Name = std::move(name);
    t->CreateTS = At("2024-04-01T00:00:00Z");
    t->CreatedBy = "ann";
    return t;
  }
  std::optional<std::string> StoredCRBy(const std::string& name) {
    auto found = FindTemplate(ctx_, db(), name);
    EXPECT_TRUE(found.ok());
    return found.ok() ? found.value->CRByID : std::nullopt;
  }
};

TEST_F(DbRuleTablesPgTest, MatchActionsLeaveAFalseFlagAndTheKeyToTheDatabase) {
  MatchAction m = NewMatch();
  ASSERT_TRUE(m.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "match_actions" ("marker_id_1","marker_id_2","common_inv","old_inv1","old_inv2","created_by","create_ts","container") VALUES ($1,$2,$3,$4,$5,$6,$7,$8) RETURNING "id","details","cr_by_id","update_ts","applied")");
  EXPECT_FALSE(Last().exec);
  ASSERT_GT(m.ID, 0);
  EXPECT_FALSE(m.Applied);  // the fixture's default, read back

  // A true flag is written; an update writes a false one back.
  MatchAction applied = NewMatch();
  applied.Applied = true;
  ASSERT_TRUE(applied.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(Last().args.back(), "true");
  EXPECT_NE(applied.ID, m.ID);
  auto found = FindMatchAction(ctx_, ex(), applied.ID);
  ASSERT_TRUE(found.ok()) << found.error->Message();
  EXPECT_EQ(Last().args, (Args{std::to_string(applied.ID)}));
  EXPECT_TRUE(found.value->Applied);
  applied.Applied = false;
  ASSERT_TRUE(applied.Update(ctx_, ex(), ColumnChoice::Infer()).ok());
  EXPECT_FALSE(FindMatchAction(ctx_, ex(), applied.ID).value->Applied);

  // A whitelist naming the flag writes false.
  MatchAction listed = NewMatch();
  ASSERT_TRUE(listed.Insert(
      ctx_, ex(),
      ColumnChoice::Whitelist({"marker_id_1", "marker_id_2", "common_inv", "old_inv1", "old_inv2",
                               "created_by", "create_ts", "container", "applied"})));
  EXPECT_EQ(Last().args.back(), "false");
  EXPECT_FALSE(FindMatchAction(ctx_, ex(), listed.ID).value->Applied);
}

TEST_F(DbRuleTablesPgTest, MatchActionsNonZeroKeyInsertedTwiceIsRefused) {
  MatchAction m = NewMatch();
  ASSERT_TRUE(m.Insert(ctx_, ex(), ColumnChoice::Infer()));
  ASSERT_GT(m.ID, 0);
  // The key is present now: it is sent and the database refuses it.
  auto twice = m.Insert(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_FALSE(twice);
  EXPECT_EQ(Last().args.front(), std::to_string(m.ID));
  EXPECT_TRUE(twice.error().Message().starts_with("models: unable to insert into match_actions: "))
      << twice.error().Message();
  EXPECT_EQ(sql::SqlState(twice.error()), "23505");
  EXPECT_EQ(MatchActions().Count(ctx_, ex()), 1);

  // A caller's key is taken as it is, then refused the second time.
  MatchAction keyed = NewMatch();
  keyed.ID = m.ID + 1000;
  ASSERT_TRUE(keyed.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(MatchActionExists(ctx_, ex(), m.ID + 1000), true);
  auto again = keyed.Insert(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_FALSE(again);
  EXPECT_EQ(sql::SqlState(again.error()), "23505");
  EXPECT_EQ(MatchActions().Count(ctx_, ex()), 2);
}

TEST_F(DbRuleTablesPgTest, MatchActionsUpsertOfKeyZeroAddsARowOnEachCall) {
  std::vector<int64_t> ids;
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    MatchAction m = NewMatch();
    ASSERT_TRUE(m.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
    EXPECT_EQ(
        Last().query,
        R"(INSERT INTO "match_actions" ("marker_id_1", "marker_id_2", "common_inv", "old_inv1", "old_inv2", "created_by", "create_ts", "container") VALUES ($1,$2,$3,$4,$5,$6,$7,$8) ON CONFLICT ("id") DO UPDATE SET "marker_id_1" = EXCLUDED."marker_id_1","marker_id_2" = EXCLUDED."marker_id_2","common_inv" = EXCLUDED."common_inv","old_inv1" = EXCLUDED."old_inv1","old_inv2" = EXCLUDED."old_inv2","created_by" = EXCLUDED."created_by","details" = EXCLUDED."details","cr_by_id" = EXCLUDED."cr_by_id","create_ts" = EXCLUDED."create_ts","update_ts" = EXCLUDED."update_ts","container" = EXCLUDED."container","applied" = EXCLUDED."applied" RETURNING "id", "details", "cr_by_id", "update_ts", "applied")");
    EXPECT_GT(m.ID, 0);
    EXPECT_FALSE(m.Applied);
    for (int64_t seen : ids) EXPECT_NE(m.ID, seen);
    ids.push_back(m.ID);
    EXPECT_EQ(MatchActions().Count(ctx_, ex()), call + 1);
  }
  // With its key set, the upsert updates that row and adds none.
  MatchAction m = NewMatch();
  m.ID = ids.front();
  m.Container = "q";
  ASSERT_TRUE(m.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_EQ(MatchActions().Count(ctx_, ex()), 3);
  EXPECT_EQ(FindMatchAction(ctx_, ex(), ids.front()).value->Container, "q");
}

// A not-null document must hold exactly one JSON value; anything else is
// refused before the statement is sent, on insert, update and upsert.
TEST_F(DbRuleTablesPgTest, NotNullDocumentsAreCheckedBeforeSending) {
  const char* bad[] = {"", "   ", "{nope", "{\"a\": 1", "1 2", "{} {}", "nul"};
  auto stored = NewCopyAction(R"({"a": [1, 2]})");
  ASSERT_TRUE(stored->Insert(ctx_, ex(), ColumnChoice::Infer()));
  auto stored_result = NewSearchResult("r0", "[]");
  ASSERT_TRUE(stored_result->Insert(ctx_, ex(), ColumnChoice::Infer()));
  for (const char* doc : bad) {
    SCOPED_TRACE(Format("document '%s'", doc));
    const size_t sent = ex().calls.size();
    auto action = NewCopyAction(doc);
    auto inserted = action->Insert(ctx_, ex(), ColumnChoice::Infer());
    ASSERT_FALSE(inserted);
    EXPECT_TRUE(inserted.error().Message().starts_with("models: unable to insert into copy_action"))
        << inserted.error().Message();
    auto upserted =
        action->Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer());
    ASSERT_FALSE(upserted);
    EXPECT_TRUE(upserted.error().Message().starts_with("models: unable to upsert copy_action"))
        << upserted.error().Message();
    CopyAction changed = *stored;
    changed.Details = Json{doc};
    auto updated = changed.Update(ctx_, ex(), ColumnChoice::Infer());
    ASSERT_FALSE(updated.ok());
    EXPECT_TRUE(updated.error->Message().starts_with("models: unable to update copy_action row"))
        << updated.error->Message();
    auto result = NewSearchResult("r1", doc);
    auto result_inserted = result->Insert(ctx_, ex(), ColumnChoice::Infer());
    ASSERT_FALSE(result_inserted);
    EXPECT_TRUE(result_inserted.error().Message().starts_with(
        "models: unable to insert into search_results"))
        << result_inserted.error().Message();
    EXPECT_EQ(ex().calls.size(), sent);
  }
  EXPECT_EQ(CopyActions().Count(ctx_, ex()), 1);
  EXPECT_EQ(SearchResults().Count(ctx_, ex()), 1);
  // The stored documents are kept byte for byte.
  EXPECT_EQ(FindCopyAction(ctx_, ex(), stored->ID).value->Details.text, R"({"a": [1, 2]})");
}

TEST_F(DbRuleTablesPgTest, NotNullDocumentsReadAsNullAreRefused) {
  auto action = NewCopyAction("{}");
  ASSERT_TRUE(action->Insert(ctx_, ex(), ColumnChoice::Infer()));
  auto result = NewSearchResult("r1", "{}");
  ASSERT_TRUE(result->Insert(ctx_, ex(), ColumnChoice::Infer()));

  auto null_action = FindCopyAction(ctx_, ex(), action->ID, {"id", "null::json as details"});
  ASSERT_FALSE(null_action.ok());
  EXPECT_NE(null_action.error->Message().find("incompatible type for json"), std::string::npos)
      << null_action.error->Message();
  EXPECT_TRUE(null_action.error->Message().starts_with("models: unable to select from copy_action"))
      << null_action.error->Message();
  auto null_result = FindSearchResult(ctx_, ex(), "r1", {"id", "null::json as details"});
  ASSERT_FALSE(null_result.ok());
  EXPECT_NE(null_result.error->Message().find("incompatible type for json"), std::string::npos)
      << null_result.error->Message();
  // The same through a query's finisher.
  auto listed = CopyActions({qm::Select({"id", "null::json as details"})}).All(ctx_, ex());
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error->Message().find("incompatible type for json"), std::string::npos)
      << listed.error->Message();
  // The nullable document of search_index reads NULL as absent.
  auto index = std::make_shared<SearchIndex>();
  index->Ref = "x";
  ASSERT_TRUE(result->AddResultSearchIndices(ctx_, ex(), true, {index}));
  auto absent = FindSearchIndex(ctx_, ex(), index->ID, {"id", "null::json as details"});
  ASSERT_TRUE(absent.ok()) << absent.error->Message();
  EXPECT_EQ(absent.value->Details, std::nullopt);
}

TEST_F(DbRuleTablesPgTest, TemplatesAreKeyedByName) {
  auto t = NewTemplate("daily");
  t->Template = "body";
  ASSERT_TRUE(t->Insert(ctx_, ex(), ColumnChoice::Infer()));
  auto found = FindTemplate(ctx_, ex(), "daily");
  ASSERT_TRUE(found.ok()) << found.error->Message();
  EXPECT_EQ(Last().query, R"(select * from "templates" where "name"=$1)");
  EXPECT_EQ(Last().args, (Args{"daily"}));
  EXPECT_EQ(found.value->Template, "body");
  EXPECT_EQ(TemplateExists(ctx_, ex(), "daily"), true);
  EXPECT_EQ(TemplateExists(ctx_, ex(), "weekly"), false);
  auto missing = FindTemplate(ctx_, ex(), "weekly");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->Kind(), ErrorKind::kNoRows);

  // The upsert's default conflict target is the name.
  auto over = NewTemplate("daily");
  over->Details = Json{R"({"k": 1})"};
  ASSERT_TRUE(over->Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_NE(Last().query.find(R"(ON CONFLICT ("name") DO UPDATE)"), std::string::npos)
      << Last().query;
  EXPECT_EQ(Templates().Count(ctx_, ex()), 1);
  auto upserted = FindTemplate(ctx_, ex(), "daily");
  ASSERT_TRUE(upserted.ok());
  EXPECT_EQ(upserted.value->Details, over->Details);
  EXPECT_EQ(upserted.value->Template, std::nullopt);

  EXPECT_EQ(t->Delete(ctx_, ex()), 1);
  EXPECT_EQ(Last().query, R"(DELETE FROM "templates" WHERE "name"=$1)");
  EXPECT_EQ(Last().args, (Args{"daily"}));
  EXPECT_EQ(TemplateExists(ctx_, ex(), "daily"), false);
}

TEST_F(DbRuleTablesPgTest, TemplateCreatorSetAndRemovedByName) {
  auto u = StoredUser("u1");
  auto t = NewTemplate("daily");
  ASSERT_TRUE(t->Insert(ctx_, db(), ColumnChoice::Infer()));

  ASSERT_TRUE(t->SetCRBy(ctx_, ex(), false, u));
  EXPECT_EQ(Last().query, R"(UPDATE "templates" SET "cr_by_id"=$1 WHERE "name"=$2)");
  EXPECT_EQ(Last().args, (Args{"u1", "daily"}));
  EXPECT_EQ(StoredCRBy("daily"), "u1");
  EXPECT_EQ(t->GetCRBy(), u);
  ASSERT_EQ(u->GetCRByTemplates().size(), 1u);
  EXPECT_EQ(u->GetCRByTemplates()[0], t);

  auto loaded = std::make_shared<Template>(*t);
  loaded->R.reset();
  ASSERT_TRUE(loaded->L.LoadCRBy(ctx_, ex(), true, loaded.get()));
  EXPECT_EQ(Last().query, R"(SELECT * FROM "users" WHERE ("users"."id" IN ($1));)");
  ASSERT_NE(loaded->GetCRBy(), nullptr);
  EXPECT_EQ(loaded->GetCRBy()->Login, "login-u1");

  ASSERT_TRUE(t->RemoveCRBy(ctx_, ex(), u));
  EXPECT_EQ(Last().query, R"(UPDATE "templates" SET "cr_by_id"=$1 WHERE "name"=$2)");
  EXPECT_EQ(Last().args, (Args{std::nullopt, "daily"}));
  EXPECT_EQ(StoredCRBy("daily"), std::nullopt);
  EXPECT_EQ(t->CRByID, std::nullopt);
  EXPECT_EQ(t->GetCRBy(), nullptr);
  EXPECT_TRUE(u->GetCRByTemplates().empty());
}

TEST_F(DbRuleTablesPgTest, TemplatesAttachedFromTheUsersSide) {
  auto u = StoredUser("u1");
  StoredUser("u2");
  auto stray = NewTemplate("stray");
  ASSERT_TRUE(stray->Insert(ctx_, db(), ColumnChoice::Infer()));
  auto other = NewTemplate("other");
  other->CRByID = "u2";
  ASSERT_TRUE(other->Insert(ctx_, db(), ColumnChoice::Infer()));

  // Add: pointed at the user by its name, or inserted with the key set.
  ASSERT_TRUE(u->AddCRByTemplates(ctx_, ex(), false, {stray}));
  EXPECT_EQ(Last().query, R"(UPDATE "templates" SET "cr_by_id"=$1 WHERE "name"=$2)");
  EXPECT_EQ(Last().args, (Args{"u1", "stray"}));
  EXPECT_EQ(stray->GetCRBy(), u);
  auto fresh = NewTemplate("fresh");
  ASSERT_TRUE(u->AddCRByTemplates(ctx_, ex(), true, {fresh}));
  EXPECT_EQ(Last().query.rfind(R"(INSERT INTO "templates" )", 0), 0u) << Last().query;
  EXPECT_EQ(StoredCRBy("fresh"), "u1");
  EXPECT_EQ(StoredCRBy("stray"), "u1");

  auto reader = std::make_shared<User>(*u);
  reader->R.reset();
  ASSERT_TRUE(reader->L.LoadCRByTemplates(ctx_, ex(), true, reader.get()));
  EXPECT_EQ(Last().query, R"(SELECT * FROM "templates" WHERE ("templates"."cr_by_id" IN ($1));)");
  EXPECT_EQ(Last().args, (Args{"u1"}));
  EXPECT_EQ(reader->GetCRByTemplates().size(), 2u);
  auto related = u->CRByTemplates().All(ctx_, ex());
  ASSERT_TRUE(related.ok()) << related.error->Message();
  EXPECT_EQ(Last().query,
            R"(SELECT "templates".* FROM "templates" WHERE ("templates"."cr_by_id"=$1);)");
  EXPECT_EQ(related.value.size(), 2u);

  // Set detaches the user's rows first; Remove clears the key by name.
  ex().calls.clear();
  ASSERT_TRUE(u->SetCRByTemplates(ctx_, ex(), false, {stray}));
  EXPECT_EQ(ex().calls.at(0).query,
            R"(update "templates" set "cr_by_id" = null where "cr_by_id" = $1)");
  EXPECT_EQ(StoredCRBy("fresh"), std::nullopt);
  EXPECT_EQ(StoredCRBy("stray"), "u1");
  EXPECT_EQ(StoredCRBy("other"), "u2");
  ASSERT_TRUE(u->RemoveCRByTemplates(ctx_, ex(), {stray}));
  EXPECT_EQ(Last().query, R"(UPDATE "templates" SET "cr_by_id"=$1 WHERE "name"=$2)");
  EXPECT_EQ(Last().args, (Args{std::nullopt, "stray"}));
  EXPECT_EQ(StoredCRBy("stray"), std::nullopt);
  EXPECT_TRUE(u->GetCRByTemplates().empty());
}

TEST_F(DbRuleTablesPgTest, CopyActionRulesLoadedAndAdded) {
  auto action = NewCopyAction("{}");
  ASSERT_TRUE(action->Insert(ctx_, db(), ColumnChoice::Infer()));
  auto rule = std::make_shared<CopyActionRule>();
  rule->Source = "a";
  rule->Target = "b";
  ASSERT_TRUE(action->AddActionCopyActionRules(ctx_, ex(), true, {rule}));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "copy_action_rule" ("source","target","action") VALUES ($1,$2,$3) RETURNING "id")");
  EXPECT_EQ(Last().args, (Args{"a", "b", std::to_string(action->ID)}));
  EXPECT_EQ(rule->Action, action->ID);
  EXPECT_GT(rule->ID, 0);
  EXPECT_EQ(rule->GetActionCopyAction(), action);

  // Moved over from another action by an UPDATE of its key.
  auto second = NewCopyAction("[]");
  ASSERT_TRUE(second->Insert(ctx_, db(), ColumnChoice::Infer()));
  ASSERT_TRUE(second->AddActionCopyActionRules(ctx_, ex(), false, {rule}));
  EXPECT_EQ(Last().query, R"(UPDATE "copy_action_rule" SET "action"=$1 WHERE "id"=$2)");
  EXPECT_EQ(Last().args, (Args{std::to_string(second->ID), std::to_string(rule->ID)}));
  EXPECT_EQ(FindCopyActionRule(ctx_, ex(), rule->ID).value->Action, second->ID);

  auto loaded = std::make_shared<CopyAction>(*second);
  loaded->R.reset();
  ASSERT_TRUE(loaded->L.LoadActionCopyActionRules(ctx_, ex(), true, loaded.get()));
  EXPECT_EQ(Last().query,
            R"(SELECT * FROM "copy_action_rule" WHERE ("copy_action_rule"."action" IN ($1));)");
  EXPECT_EQ(Last().args, (Args{std::to_string(second->ID)}));
  ASSERT_EQ(loaded->GetActionCopyActionRules().size(), 1u);
  EXPECT_EQ(loaded->GetActionCopyActionRules()[0]->GetActionCopyAction(), loaded);

  auto back = std::make_shared<CopyActionRule>(*rule);
  back->R.reset();
  ASSERT_TRUE(back->L.LoadActionCopyAction(ctx_, ex(), true, back.get()));
  EXPECT_EQ(Last().query, R"(SELECT * FROM "copy_action" WHERE ("copy_action"."id" IN ($1));)");
  ASSERT_NE(back->GetActionCopyAction(), nullptr);
  EXPECT_EQ(back->GetActionCopyAction()->Details.text, "[]");
}

TEST_F(DbRuleTablesPgTest, SearchIndicesLoadedAndAdded) {
  auto result = NewSearchResult("r1", R"({"q": "x"})");
  ASSERT_TRUE(result->Insert(ctx_, db(), ColumnChoice::Infer()));
  auto index = std::make_shared<SearchIndex>();
  index->Ref = "ref";
  ASSERT_TRUE(result->AddResultSearchIndices(ctx_, ex(), true, {index}));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "search_index" ("ref","result_id") VALUES ($1,$2) RETURNING "id","details")");
  EXPECT_EQ(Last().args, (Args{"ref", "r1"}));
  EXPECT_EQ(index->ResultID, "r1");
  EXPECT_GT(index->ID, 0);
  EXPECT_EQ(index->GetResult(), result);

  auto second = NewSearchResult("r2", "[]");
  ASSERT_TRUE(second->Insert(ctx_, db(), ColumnChoice::Infer()));
  ASSERT_TRUE(second->AddResultSearchIndices(ctx_, ex(), false, {index}));
  EXPECT_EQ(Last().query, R"(UPDATE "search_index" SET "result_id"=$1 WHERE "id"=$2)");
  EXPECT_EQ(Last().args, (Args{"r2", std::to_string(index->ID)}));
  EXPECT_EQ(FindSearchIndex(ctx_, ex(), index->ID).value->ResultID, "r2");

  auto loaded = std::make_shared<SearchResult>(*second);
  loaded->R.reset();
  ASSERT_TRUE(loaded->L.LoadResultSearchIndices(ctx_, ex(), true, loaded.get()));
  EXPECT_EQ(Last().query,
            R"(SELECT * FROM "search_index" WHERE ("search_index"."result_id" IN ($1));)");
  EXPECT_EQ(Last().args, (Args{"r2"}));
  ASSERT_EQ(loaded->GetResultSearchIndices().size(), 1u);
  EXPECT_EQ(loaded->GetResultSearchIndices()[0]->GetResult(), loaded);

  auto back = std::make_shared<SearchIndex>(*index);
  back->R.reset();
  ASSERT_TRUE(back->L.LoadResult(ctx_, ex(), true, back.get()));
  EXPECT_EQ(Last().query,
            R"(SELECT * FROM "search_results" WHERE ("search_results"."id" IN ($1));)");
  ASSERT_NE(back->GetResult(), nullptr);
  EXPECT_EQ(back->GetResult()->Details.text, "[]");
}

}  // namespace
}  // namespace rv::db
