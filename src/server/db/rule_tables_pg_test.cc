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
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/format.h"
#include "server/db/errors.h"
#include "server/db/hooks.h"
#include "server/db/ops.h"
#include "server/db/relations.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "sql/postgres.h"
#include "support/db_pg_test.h"
#include "support/db_rows.h"
#include "support/recording_executor.h"
#include "support/relation_members.h"

namespace rv::db {
namespace {

using test_support::Recording;
using test_support::RelationMembers;
using Records = RelationMembers::Records;
using Args = std::vector<std::optional<std::string>>;

using test_support::At;

// Runs the rule, filter, search, template and checker records against a live PostgreSQL through
// the DbPgTest fixture, whose ex() executor keeps a calls list with Last() the newest statement,
// while db() serves where a statement need not be checked. Factory helpers give each table a
// record with the values its insert needs, so each test changes only what it checks, and Row reads
// a raw query's first row as text to see what the server stored. Tests pin inserts, upserts,
// updates, deletes and relation loaders to their exact SQL and arguments, then read rows back. A
// parameterized suite reaches the creator and updater relations of two tables through type-erased
// members looked up in SetUp.
std::shared_ptr<Checker> NewChecker() {
  auto c = std::make_shared<Checker>();
  // No configuration with this id is stored; the keys-and-defaults test shows the checker insert
  // succeeds anyway.
  c->ConfigID = "no-such-config";
  c->CheckerID = "NULL_DEREF";
  c->CreateTS = At("2024-04-01T00:00:00Z");
  return c;
}
// The caller picks the key, which may be the empty text.
std::shared_ptr<CheckersConfig> NewConfig(std::string id) {
  auto c = std::make_shared<CheckersConfig>();
  c->ID = std::move(id);
  c->Name = "default";
  c->TroviVersion = "7.1";
  c->CreateTS = At("2024-04-01T00:00:00Z");
  c->CreatedBy = "ann";
  return c;
}
class DbRuleTablesPgTest : public test_support::DbPgTest {
 protected:
  // These eight values are exactly the columns an inferred insert writes; the key and applied are
  // left to the database.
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
  // The text goes into Json unchecked; whether it holds one JSON value is decided at insert,
  // update or upsert.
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
  // Templates are keyed by name, so name is the only identity a template has here.
  static std::shared_ptr<Template> NewTemplate(std::string name) {
    auto t = std::make_shared<Template>();
    t->Name = std::move(name);
    t->CreateTS = At("2024-04-01T00:00:00Z");
    t->CreatedBy = "ann";
    return t;
  }
  // The first row of a query, each column as text or NULL.
  std::vector<std::optional<std::string>> Row(std::string_view query) {
    // Returns an empty vector when the query fails or finds no row, which fails any comparison
    // with an expected row.
    std::vector<std::optional<std::string>> out;
    auto rows = db().Query(ctx_, query, {});
    EXPECT_TRUE(rows) << rows.error().Message();
    // value() takes Next as error-free; it only stops when no row came back.
    if (!rows || !(*rows)->Next().value()) return out;
    for (int i = 0; i < (*rows)->ColumnCount(); ++i) {
      // ScanOptionalText gives nullopt for a NULL column, so NULL and the text "null" stay apart.
      out.push_back(sql::ScanOptionalText(**rows, i).value());
    }
    return out;
  }
  std::optional<std::string> StoredCRBy(const std::string& name) {
    // Reads the template anew by name, so the stored cr_by_id shows whatever the in-memory record
    // holds; a failed find gives nullopt after recording the failure.
    auto found = FindTemplate(ctx_, db(), name);
    EXPECT_TRUE(found.ok());
    return found.ok() ? found.value->CRByID : std::nullopt;
  }
};

TEST_F(DbRuleTablesPgTest, MatchActionsLeaveAFalseFlagAndTheKeyToTheDatabase) {
  MatchAction m = NewMatch();
  ASSERT_TRUE(m.Insert(ctx_, ex(), ColumnChoice::Infer()));
  // A default record writes the eight set columns and reads back the key and the four defaulted
  // columns, applied among them.
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "match_actions" ("marker_id_1","marker_id_2","common_inv","old_inv1","old_inv2","created_by","create_ts","container") VALUES ($1,$2,$3,$4,$5,$6,$7,$8) RETURNING "id","details","cr_by_id","update_ts","applied")");
  // exec is false because the insert reads its RETURNING row back; the insert without RETURNING
  // further down is sent with exec true.
  EXPECT_FALSE(Last().exec);
  // The server assigned the key; the record started with 0.
  ASSERT_GT(m.ID, 0);
  EXPECT_FALSE(m.Applied);  // the fixture's default, read back

  // A true flag is written; an update writes a false one back.
  MatchAction applied = NewMatch();
  // A true flag is not the zero value, so the inferred insert writes it as its last argument.
  applied.Applied = true;
  ASSERT_TRUE(applied.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(Last().args.back(), "true");
  EXPECT_NE(applied.ID, m.ID);
  auto found = FindMatchAction(ctx_, ex(), applied.ID);
  ASSERT_TRUE(found.ok()) << found.error->Message();
  // The finder binds the int64 key as its decimal text.
  EXPECT_EQ(Last().args, (Args{std::to_string(applied.ID)}));
  EXPECT_TRUE(found.value->Applied);
  applied.Applied = false;
  // An update infers every non-key column, so it writes the false flag that an insert would have
  // left out.
  ASSERT_TRUE(applied.Update(ctx_, ex(), ColumnChoice::Infer()).ok());
  EXPECT_FALSE(FindMatchAction(ctx_, ex(), applied.ID).value->Applied);

  // A whitelist naming the flag writes false.
  MatchAction listed = NewMatch();
  // Naming applied in the whitelist forces the false flag into the statement.
  ASSERT_TRUE(listed.Insert(
      ctx_, ex(),
      ColumnChoice::Whitelist({"marker_id_1", "marker_id_2", "common_inv", "old_inv1", "old_inv2",
                               "created_by", "create_ts", "container", "applied"})));
  EXPECT_EQ(Last().args.back(), "false");
  EXPECT_FALSE(FindMatchAction(ctx_, ex(), listed.ID).value->Applied);
}

// Once the key is non-zero, an inferred insert sends it, so a second insert of the same record
// collides with its own row.
TEST_F(DbRuleTablesPgTest, MatchActionsNonZeroKeyInsertedTwiceIsRefused) {
  MatchAction m = NewMatch();
  ASSERT_TRUE(m.Insert(ctx_, ex(), ColumnChoice::Infer()));
  ASSERT_GT(m.ID, 0);
  // The key is present now: it is sent and the database refuses it.
  auto twice = m.Insert(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_FALSE(twice);
  // The stored key went out as the first argument.
  EXPECT_EQ(Last().args.front(), std::to_string(m.ID));
  EXPECT_TRUE(twice.error().Message().starts_with("models: unable to insert into match_actions: "))
      << twice.error().Message();
  // The refusal comes from the server, as its SQLSTATE shows, not from a check before sending.
  EXPECT_EQ(sql::SqlState(twice.error()), "23505");
  // The refused insert added no row.
  EXPECT_EQ(MatchActions().Count(ctx_, ex()), 1);

  // A caller's key is taken as it is, then refused the second time.
  MatchAction keyed = NewMatch();
  // A key set by the caller is written as given rather than assigned by the server.
  keyed.ID = m.ID + 1000;
  ASSERT_TRUE(keyed.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(MatchActionExists(ctx_, ex(), m.ID + 1000), true);
  auto again = keyed.Insert(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_FALSE(again);
  EXPECT_EQ(sql::SqlState(again.error()), "23505");
  EXPECT_EQ(MatchActions().Count(ctx_, ex()), 2);
}

// With key 0 the upsert leaves id out of the column list, so the server assigns a fresh key and
// the conflict on id never fires: each of the three calls adds a row.
TEST_F(DbRuleTablesPgTest, MatchActionsUpsertOfKeyZeroAddsARowOnEachCall) {
  std::vector<int64_t> ids;
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    MatchAction m = NewMatch();
    // true asks for an update on conflict; the empty conflict list falls back to the key, as the
    // ON CONFLICT ("id") in the statement shows.
    ASSERT_TRUE(m.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
    EXPECT_EQ(
        Last().query,
        R"(INSERT INTO "match_actions" ("marker_id_1", "marker_id_2", "common_inv", "old_inv1", "old_inv2", "created_by", "create_ts", "container") VALUES ($1,$2,$3,$4,$5,$6,$7,$8) ON CONFLICT ("id") DO UPDATE SET "marker_id_1" = EXCLUDED."marker_id_1","marker_id_2" = EXCLUDED."marker_id_2","common_inv" = EXCLUDED."common_inv","old_inv1" = EXCLUDED."old_inv1","old_inv2" = EXCLUDED."old_inv2","created_by" = EXCLUDED."created_by","details" = EXCLUDED."details","cr_by_id" = EXCLUDED."cr_by_id","create_ts" = EXCLUDED."create_ts","update_ts" = EXCLUDED."update_ts","container" = EXCLUDED."container","applied" = EXCLUDED."applied" RETURNING "id", "details", "cr_by_id", "update_ts", "applied")");
    EXPECT_GT(m.ID, 0);
    EXPECT_FALSE(m.Applied);
    // Every key read back differs from the ones before it.
    for (int64_t seen : ids) EXPECT_NE(m.ID, seen);
    ids.push_back(m.ID);
    EXPECT_EQ(MatchActions().Count(ctx_, ex()), call + 1);
  }
  // With its key set, the upsert updates that row and adds none.
  MatchAction m = NewMatch();
  // A stored key makes the insert conflict, so the row is updated in place and the count stays at
  // 3.
  m.ID = ids.front();
  m.Container = "q";
  ASSERT_TRUE(m.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_EQ(MatchActions().Count(ctx_, ex()), 3);
  EXPECT_EQ(FindMatchAction(ctx_, ex(), ids.front()).value->Container, "q");
}

// A not-null document must hold exactly one JSON value; anything else is
// refused before the statement is sent, on insert, update and upsert.
TEST_F(DbRuleTablesPgTest, NotNullDocumentsAreCheckedBeforeSending) {
  // Each text fails the one-value rule: empty or blank, unterminated object, two values, or a
  // cut-off literal.
  const char* bad[] = {"", "   ", "{nope", "{\"a\": 1", "1 2", "{} {}", "nul"};
  // One valid row of each table gives the update a stored key and the final counts a baseline of
  // 1.
  auto stored = NewCopyAction(R"({"a": [1, 2]})");
  ASSERT_TRUE(stored->Insert(ctx_, ex(), ColumnChoice::Infer()));
  auto stored_result = NewSearchResult("r0", "[]");
  ASSERT_TRUE(stored_result->Insert(ctx_, ex(), ColumnChoice::Infer()));
  for (const char* doc : bad) {
    SCOPED_TRACE(Format("document '%s'", doc));
    // Counting calls before each document shows that none of the four operations below reached the
    // executor.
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
    // A copy of the stored row, so the update would target an existing key if it were sent.
    CopyAction changed = *stored;
    changed.Details = Json{doc};
    auto updated = changed.Update(ctx_, ex(), ColumnChoice::Infer());
    ASSERT_FALSE(updated.ok());
    EXPECT_TRUE(updated.error->Message().starts_with("models: unable to update copy_action row"))
        << updated.error->Message();
    // search_results runs the same check on its own not-null document.
    auto result = NewSearchResult("r1", doc);
    auto result_inserted = result->Insert(ctx_, ex(), ColumnChoice::Infer());
    ASSERT_FALSE(result_inserted);
    EXPECT_TRUE(result_inserted.error().Message().starts_with(
        "models: unable to insert into search_results"))
        << result_inserted.error().Message();
    EXPECT_EQ(ex().calls.size(), sent);
  }
  // No refused document added a row to either table.
  EXPECT_EQ(CopyActions().Count(ctx_, ex()), 1);
  EXPECT_EQ(SearchResults().Count(ctx_, ex()), 1);
  // The stored documents are kept byte for byte.
  EXPECT_EQ(FindCopyAction(ctx_, ex(), stored->ID).value->Details.text, R"({"a": [1, 2]})");
}

// The check before sending takes exactly what the server's json type takes:
// each document's verdict is asked of the server, and both tables' inserts
// must agree with it. A document the server refuses as input (class 22) is
// refused before anything is sent; one it refuses for another reason (a
// depth beyond its stack) reaches it and fails there.
TEST_F(DbRuleTablesPgTest, NotNullDocumentsAreTakenExactlyWhenTheServerTakesThem) {
  // Nesting 5000 deep is expected to pass; 100000 deep exercises the case the comment above names,
  // where the server refuses for depth.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string too_deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string documents[] = {
      // numbers of any size and form
      R"({"a":1e400})", "[-1e999]", "-0", "0.0e-0", "1E+2", "123456789012345678901234567890.5e-7",
      "01", "-01", "00", "1.", ".5", "1e", "1e+", "-", "+1", "0x10", "1_000", "NaN", "Infinity",
      "-Infinity",
      // escapes are checked for form only
      R"("\ud800")", R"("\udc00\ud800")", R"("\u0000")", R"("\uD834\uDD1E")", R"("a\/b\b\f\n\r\t")",
      R"("\x")", R"("\u12")", R"("\uZZZZ")", R"("\U0041")", "\"\\", "\"\\\"",
      // text in strings: UTF-8 only, no control bytes
      "\"\xc3\xa9\"", "\"\x7f\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"tab\tin\"", "\"line\nin\"", "'single'",
      // words, structure and what surrounds the value
      "true", "null", "TRUE", "nul", "truex", "[true,false,null]", " \t\r\n[ ] \n", "[[],{}]",
      R"({"a":1,"a":2})", "[1,]", R"({"a":1,})", "[,1]", R"({"a" 1})", "{1:2}", R"({"a":})", "[}",
      "{]", "[", "]", "", "   ", "1 2", "{} {}", "[1]x", "\xef\xbb\xbf{}", "// c\n{}", "\"abc",
      deep, deep + "]", too_deep};
  for (const std::string& doc : documents) {
    SCOPED_TRACE(Format("document %q", doc.size() > 40 ? doc.substr(0, 40) + "..." : doc));
    // The document as a single bound parameter of the probe query.
    const sql::Value arg[] = {doc};
    // Asks the server to parse the text as json; RV_TRY returns the first error, so verdict fails
    // exactly when the server refuses the document.
    auto verdict = [&]() -> Result<void> {
      auto rows = RV_TRY(db().Query(ctx_, "SELECT $1::json IS NOT NULL", arg));
      static_cast<void>(RV_TRY(rows->Next()));
      // Closing the rows surfaces an error raised while reading them.
      return rows->TryClose();
    }();
    // Only a class-22 refusal counts as bad input; any other refusal must still be sent.
    const bool as_input = !verdict && sql::SqlState(verdict.error()).starts_with("22");

    size_t sent = ex().calls.size();
    auto action = NewCopyAction(doc);
    auto inserted = action->Insert(ctx_, ex(), ColumnChoice::Infer());
    // Each table's insert must succeed exactly when the server's json type takes the text.
    EXPECT_EQ(inserted.has_value(), verdict.has_value())
        << (verdict ? inserted.error().Message() : verdict.error().Message());
    // No call is sent exactly when the server refuses the text as input; a document refused for
    // another reason reaches the server and fails there.
    EXPECT_EQ(ex().calls.size() == sent, as_input);
    if (inserted) {
      // The json type keeps the input text as given, so the stored document matches byte for byte.
      EXPECT_EQ(FindCopyAction(ctx_, ex(), action->ID).value->Details.text, doc);
    }

    sent = ex().calls.size();
    // The id is the running count of sent calls; it repeats only after documents refused before
    // sending, which wrote no search_results row to collide with.
    auto result = NewSearchResult("r-" + std::to_string(sent), doc);
    auto result_inserted = result->Insert(ctx_, ex(), ColumnChoice::Infer());
    EXPECT_EQ(result_inserted.has_value(), verdict.has_value());
    EXPECT_EQ(ex().calls.size() == sent, as_input);
    if (result_inserted) {
      EXPECT_EQ(FindSearchResult(ctx_, ex(), result->ID).value->Details.text, doc);
    }
  }
}

TEST_F(DbRuleTablesPgTest, NotNullDocumentsReadAsNullAreRefused) {
  auto action = NewCopyAction("{}");
  ASSERT_TRUE(action->Insert(ctx_, ex(), ColumnChoice::Infer()));
  auto result = NewSearchResult("r1", "{}");
  ASSERT_TRUE(result->Insert(ctx_, ex(), ColumnChoice::Infer()));

  // The column list replaces details with a NULL json, so the finder reads NULL into a document
  // that cannot hold it and fails.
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
  // true inserts the new index with its result_id set to "r1".
  ASSERT_TRUE(result->AddResultSearchIndices(ctx_, ex(), true, {index}));
  auto absent = FindSearchIndex(ctx_, ex(), index->ID, {"id", "null::json as details"});
  ASSERT_TRUE(absent.ok()) << absent.error->Message();
  // The nullable document reads NULL as an absent optional instead of failing.
  EXPECT_EQ(absent.value->Details, std::nullopt);
}

TEST_F(DbRuleTablesPgTest, TemplatesAreKeyedByName) {
  auto t = NewTemplate("daily");
  t->Template = "body";
  ASSERT_TRUE(t->Insert(ctx_, ex(), ColumnChoice::Infer()));
  auto found = FindTemplate(ctx_, ex(), "daily");
  ASSERT_TRUE(found.ok()) << found.error->Message();
  // The finder binds the name, not a numeric id.
  EXPECT_EQ(Last().query, R"(select * from "templates" where "name"=$1)");
  EXPECT_EQ(Last().args, (Args{"daily"}));
  EXPECT_EQ(found.value->Template, "body");
  EXPECT_EQ(TemplateExists(ctx_, ex(), "daily"), true);
  EXPECT_EQ(TemplateExists(ctx_, ex(), "weekly"), false);
  auto missing = FindTemplate(ctx_, ex(), "weekly");
  ASSERT_FALSE(missing.ok());
  // A missing name gives the no-rows kind, not a general failure.
  EXPECT_EQ(missing.error->Kind(), ErrorKind::kNoRows);

  // The upsert's default conflict target is the name.
  auto over = NewTemplate("daily");
  over->Details = Json{R"({"k": 1})"};
  // over's template text is absent, so its insert column list carries no template value.
  ASSERT_TRUE(over->Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_NE(Last().query.find(R"(ON CONFLICT ("name") DO UPDATE)"), std::string::npos)
      << Last().query;
  EXPECT_EQ(Templates().Count(ctx_, ex()), 1);
  auto upserted = FindTemplate(ctx_, ex(), "daily");
  ASSERT_TRUE(upserted.ok());
  // The conflicting row takes over's details.
  EXPECT_EQ(upserted.value->Details, over->Details);
  // The update on conflict wrote over's absent template over the stored "body".
  EXPECT_EQ(upserted.value->Template, std::nullopt);

  // Delete returns the number of rows removed and binds the name.
  EXPECT_EQ(t->Delete(ctx_, ex()), 1);
  EXPECT_EQ(Last().query, R"(DELETE FROM "templates" WHERE "name"=$1)");
  EXPECT_EQ(Last().args, (Args{"daily"}));
  EXPECT_EQ(TemplateExists(ctx_, ex(), "daily"), false);
}

TEST_F(DbRuleTablesPgTest, TemplateCreatorSetAndRemovedByName) {
  // StoredUser saves a user whose login the loader check below expects as "login-u1".
  auto u = StoredUser("u1");
  auto t = NewTemplate("daily");
  ASSERT_TRUE(t->Insert(ctx_, db(), ColumnChoice::Infer()));

  // false takes u as stored, so only the template's cr_by_id is updated, keyed by name.
  ASSERT_TRUE(t->SetCRBy(ctx_, ex(), false, u));
  EXPECT_EQ(Last().query, R"(UPDATE "templates" SET "cr_by_id"=$1 WHERE "name"=$2)");
  EXPECT_EQ(Last().args, (Args{"u1", "daily"}));
  EXPECT_EQ(StoredCRBy("daily"), "u1");
  // Both in-memory ends are linked: the template's creator and the user's list of created
  // templates.
  EXPECT_EQ(t->GetCRBy(), u);
  ASSERT_EQ(u->GetCRByTemplates().size(), 1u);
  EXPECT_EQ(u->GetCRByTemplates()[0], t);

  // The copy drops its loaded relations, so the loader must read the creator from the server.
  auto loaded = std::make_shared<Template>(*t);
  loaded->R.reset();
  // true goes with a single record, which binds one key in the IN list.
  ASSERT_TRUE(loaded->L.LoadCRBy(ctx_, ex(), true, loaded.get()));
  EXPECT_EQ(Last().query, R"(SELECT * FROM "users" WHERE ("users"."id" IN ($1));)");
  ASSERT_NE(loaded->GetCRBy(), nullptr);
  EXPECT_EQ(loaded->GetCRBy()->Login, "login-u1");

  // Removing binds NULL for cr_by_id and clears both in-memory ends.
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
  // A template owned by u2 shows that setting u1's list leaves other users' rows alone.
  other->CRByID = "u2";
  ASSERT_TRUE(other->Insert(ctx_, db(), ColumnChoice::Infer()));

  // Add: pointed at the user by its name, or inserted with the key set.
  ASSERT_TRUE(u->AddCRByTemplates(ctx_, ex(), false, {stray}));
  EXPECT_EQ(Last().query, R"(UPDATE "templates" SET "cr_by_id"=$1 WHERE "name"=$2)");
  EXPECT_EQ(Last().args, (Args{"u1", "stray"}));
  EXPECT_EQ(stray->GetCRBy(), u);
  auto fresh = NewTemplate("fresh");
  // true inserts fresh with cr_by_id already set to u1.
  ASSERT_TRUE(u->AddCRByTemplates(ctx_, ex(), true, {fresh}));
  // An rfind at position 0 succeeds only when the statement starts with the insert.
  EXPECT_EQ(Last().query.rfind(R"(INSERT INTO "templates" )", 0), 0u) << Last().query;
  EXPECT_EQ(StoredCRBy("fresh"), "u1");
  EXPECT_EQ(StoredCRBy("stray"), "u1");

  // A copy without loaded relations, so the list must come from the server.
  auto reader = std::make_shared<User>(*u);
  reader->R.reset();
  ASSERT_TRUE(reader->L.LoadCRByTemplates(ctx_, ex(), true, reader.get()));
  EXPECT_EQ(Last().query, R"(SELECT * FROM "templates" WHERE ("templates"."cr_by_id" IN ($1));)");
  EXPECT_EQ(Last().args, (Args{"u1"}));
  EXPECT_EQ(reader->GetCRByTemplates().size(), 2u);
  // The relation query matches with = on the one key, where the loader uses IN.
  auto related = u->CRByTemplates().All(ctx_, ex());
  ASSERT_TRUE(related.ok()) << related.error->Message();
  EXPECT_EQ(Last().query,
            R"(SELECT "templates".* FROM "templates" WHERE ("templates"."cr_by_id"=$1);)");
  EXPECT_EQ(related.value.size(), 2u);

  // Set detaches the user's rows first; Remove clears the key by name.
  ex().calls.clear();
  // The set first detaches every template of u1, then attaches stray again.
  ASSERT_TRUE(u->SetCRByTemplates(ctx_, ex(), false, {stray}));
  EXPECT_EQ(ex().calls.at(0).query,
            R"(update "templates" set "cr_by_id" = null where "cr_by_id" = $1)");
  // fresh was detached and not re-added.
  EXPECT_EQ(StoredCRBy("fresh"), std::nullopt);
  EXPECT_EQ(StoredCRBy("stray"), "u1");
  EXPECT_EQ(StoredCRBy("other"), "u2");
  // Remove clears the key by name and empties u's in-memory list.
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
  // true inserts the rule with its action key filled from the owner; only the assigned id is read
  // back.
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
  // false moves the stored rule to the second action by updating its action key.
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
  // The loaded rule's back pointer is the loaded action itself, not the earlier second.
  EXPECT_EQ(loaded->GetActionCopyActionRules()[0]->GetActionCopyAction(), loaded);

  auto back = std::make_shared<CopyActionRule>(*rule);
  back->R.reset();
  // Loading from the rule's side reads the action that now owns it, whose details are "[]".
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
  // true inserts the index with result_id set; id and details are read back.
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
  // false moves the stored index to the second result by updating result_id.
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
  // The loaded index points back to the loaded result.
  EXPECT_EQ(loaded->GetResultSearchIndices()[0]->GetResult(), loaded);

  auto back = std::make_shared<SearchIndex>(*index);
  back->R.reset();
  // Loading from the index's side reads result "r2", whose details are "[]".
  ASSERT_TRUE(back->L.LoadResult(ctx_, ex(), true, back.get()));
  EXPECT_EQ(Last().query,
            R"(SELECT * FROM "search_results" WHERE ("search_results"."id" IN ($1));)");
  ASSERT_NE(back->GetResult(), nullptr);
  EXPECT_EQ(back->GetResult()->Details.text, "[]");
}

// A checker's two lists: no list is NULL, an empty list the empty array,
// and any element text comes back as it was written. An inferred insert
// writes a present list, the empty one included, and leaves an absent one
// to the database.
TEST_F(DbRuleTablesPgTest, CheckerListsKeepNoListEmptyListAndEveryElement) {
  using List = std::optional<std::vector<std::string>>;
  // Cases: no list, an empty list, one empty element, words that read like NULL, array
  // punctuation, quotes and backslashes, whitespace, and non-ASCII text.
  const List cases[] = {
      std::nullopt,
      std::vector<std::string>{},
      std::vector<std::string>{""},
      std::vector<std::string>{"NULL", "null", "c"},
      std::vector<std::string>{"a,b", "{braces}", "}", "{", "(x)"},
      std::vector<std::string>{"say \"hi\"", "back\\slash", "it's", "\\\""},
      std::vector<std::string>{" padded ", "tab\there", "line\nbreak"},
      std::vector<std::string>{"ünïcødé", "日本語", "🙂"},
  };
  for (const List& list : cases) {
    SCOPED_TRACE(list ? Format("%d elements, first '%s'", static_cast<int>(list->size()),
                               list->empty() ? "" : list->front())
                      : "no list");
    auto c = NewChecker();
    // Both lists take the same value, so one case checks both columns.
    c->Languages = list;
    c->Tools = list;
    ASSERT_TRUE(c->Insert(ctx_, ex(), ColumnChoice::Infer()));
    const std::string& sent = Last().query;
    // The statement up to VALUES holds the column list written.
    const std::string written = sent.substr(0, sent.find(" VALUES "));
    // A present list, the empty one included, is among the written columns.
    EXPECT_EQ(written.find(R"("languages","tools")") != std::string::npos, list.has_value())
        << sent;
    // An absent list appears only after RETURNING, so the server's default is read back; if the
    // pair is missing from the column list, find lands in the RETURNING part.
    EXPECT_EQ(sent.find(R"("languages","tools")") > sent.find(" RETURNING "), !list.has_value())
        << sent;
    EXPECT_EQ(c->Languages, list);
    const std::string id = std::to_string(c->ID);
    // The raw row separates no list from an empty one: no list gives "true" and a NULL
    // cardinality, the empty list "false" and "0", and {"NULL","null","c"} gives "false" and "3".
    EXPECT_EQ(Row("select (languages is null)::text, cardinality(tools)::text from checkers "
                  "where id = " +
                  id),
              (std::vector<std::optional<std::string>>{
                  list ? "false" : "true",
                  list ? std::optional<std::string>(std::to_string(list->size())) : std::nullopt}));
    auto found = FindChecker(ctx_, ex(), c->ID);
    ASSERT_TRUE(found.ok()) << found.error->Message();
    EXPECT_EQ(found.value->Languages, list);
    EXPECT_EQ(found.value->Tools, list);

    // An update writes an absent list as NULL and a present one as it is.
    c->Languages = std::nullopt;
    ASSERT_TRUE(c->Update(ctx_, ex(), ColumnChoice::Infer()).ok());
    found = FindChecker(ctx_, ex(), c->ID);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value->Languages, std::nullopt);
    EXPECT_EQ(found.value->Tools, list);
    EXPECT_EQ(Row("select (languages is null)::text from checkers where id = " + id),
              (std::vector<std::optional<std::string>>{"true"}));
    // An upsert on the stored key writes the list back.
    c->Languages = list;
    // An upsert on the stored key writes the list back over the NULL.
    ASSERT_TRUE(c->Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
    EXPECT_EQ(FindChecker(ctx_, ex(), c->ID).value->Languages, list);
  }
}

// A stored list that is not one-dimensional or holds a NULL element is
// refused on read with the finder's text; a NULL element is named by its
// column and table.
TEST_F(DbRuleTablesPgTest, CheckerListsThatNoRecordHoldsFailTheRead) {
  struct Case {
    const char* stored;
    const char* cause;
  } cases[] = {
      {"{a,NULL}", R"(column "tools" of "checkers": NULL element in "{a,NULL}")"},
      {"{NULL,\"NULL\"}", R"(column "tools" of "checkers": NULL element in "{NULL,\"NULL\"}")"},
      {"{{a},{b}}", "converting \"{{a},{b}}\" to []string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // TRUNCATE leaves id 5 the only row, so both the finder and the list read the bad array.
    Script(
        Format("TRUNCATE checkers; INSERT INTO checkers (id, config_id, checker_id, create_ts, "
               "tools) VALUES (5, 'c', 'k', now(), '%s')",
               c.stored));
    // The finder wraps the cause in its own prefix.
    auto found = FindChecker(ctx_, ex(), 5);
    ASSERT_FALSE(found.ok());
    EXPECT_TRUE(found.error->Message().starts_with("models: unable to select from checkers: "))
        << found.error->Message();
    EXPECT_TRUE(found.error->Message().ends_with(c.cause)) << found.error->Message();
    // The list finisher wraps the same cause with a different prefix.
    auto listed = Checkers().All(ctx_, ex());
    ASSERT_FALSE(listed.ok());
    EXPECT_TRUE(listed.error->Message().starts_with(
        "models: failed to assign all query results to Checker slice: "))
        << listed.error->Message();
    EXPECT_TRUE(listed.error->Message().ends_with(c.cause)) << listed.error->Message();
  }
}

// A checker with its database-assigned key and fifteen defaults read back,
// a configuration keyed by its caller (the empty text too); no foreign key
// ties a checker to a configuration.
TEST_F(DbRuleTablesPgTest, CheckersAndConfigurationsKeysAndDefaults) {
  auto c = NewChecker();
  ASSERT_TRUE(c->Insert(ctx_, ex(), ColumnChoice::Infer()));
  // Three columns written and fifteen read back, the key among them.
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "checkers" ("config_id","checker_id","create_ts") VALUES ($1,$2,$3) RETURNING "id","situation","reliability","severity","languages","tools","description","status","created_by","cr_by_id","update_ts","updated_by","upd_by_id","details","origin")");
  EXPECT_GT(c->ID, 0);
  // created_by reads back as absent, so its default is NULL.
  EXPECT_EQ(c->CreatedBy, std::nullopt);
  // The insert succeeded though no such configuration exists.
  EXPECT_EQ(CheckersConfigExists(ctx_, ex(), "no-such-config"), false);

  auto config = NewConfig("");
  // The empty-text key is written as given, as its first argument shows.
  ASSERT_TRUE(config->Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "checkers_config" ("id","name","trovi_version","create_ts","created_by") VALUES ($1,$2,$3,$4,$5) RETURNING "details","cr_by_id","update_ts","updated_by","upd_by_id","is_active")");
  EXPECT_EQ(Last().args.front(), "");
  EXPECT_EQ(config->IsActive, std::nullopt);
  // The same key again is refused by the server.
  auto again = config->Insert(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_FALSE(again);
  EXPECT_TRUE(
      again.error().Message().starts_with("models: unable to insert into checkers_config: "))
      << again.error().Message();
  EXPECT_EQ(sql::SqlState(again.error()), "23505");

  // A configuration named by a checker goes without touching it.
  auto named = NewConfig("cfg");
  ASSERT_TRUE(named->Insert(ctx_, ex(), ColumnChoice::Infer()));
  c->ConfigID = "cfg";
  ASSERT_EQ(c->Update(ctx_, ex(), ColumnChoice::Infer()).value, 1);
  // Deleting the named configuration succeeds and leaves the checker's config_id as it was.
  EXPECT_EQ(named->Delete(ctx_, ex()), 1);
  auto kept = FindChecker(ctx_, ex(), c->ID);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value->ConfigID, "cfg");
}

// The creator and updater relations of the checker tables: each its own
// column, its own loaded record and its own list on the user, every end
// reached through its generated members (support/relation_members.h).
struct AuthorsCase {
  // The table name that picks the relation members in SetUp.
  const char* table;
  std::shared_ptr<void> (*make)();  // a record ready to insert
};

// Runs the same creator and updater checks on each table listed in the instantiation.
class DbCheckerAuthorsPgTest : public DbRuleTablesPgTest,
                               public ::testing::WithParamInterface<AuthorsCase> {
 protected:
  void SetUp() override {
    DbRuleTablesPgTest::SetUp();
    // Nothing here runs when the base SetUp skipped the test.
    if (IsSkipped()) return;
    const auto all = test_support::RegisteredRelationMembers();
    for (const RelationMembers& m : all) {
      // Only the members of this suite's table are kept.
      if (m.table().table != GetParam().table) continue;
      const std::string_view name = m.table().relations[m.relation].name;
      if (name == "CRBy") cr_by_ = &m;
      if (name == "UpdBy") upd_by_ = &m;
    }
    // A failed assertion here ends the test before its body runs.
    ASSERT_NE(cr_by_, nullptr);
    ASSERT_NE(upd_by_, nullptr);
    // BackMembers finds the user's end of each relation, through which the user's lists are read.
    users_cr_by_ = test_support::BackMembers(*cr_by_, all);
    users_upd_by_ = test_support::BackMembers(*upd_by_, all);
    ASSERT_NE(users_cr_by_, nullptr);
    ASSERT_NE(users_upd_by_, nullptr);
  }
  const TableDesc& T() const { return cr_by_->table(); }
  // Writes text into a column through the type-erased field; a column whose field cannot take a
  // string records a failure.
  void SetText(const std::shared_ptr<void>& r, std::string_view column, std::string value) {
    std::visit(
        [&](auto* p) {
          if constexpr (std::is_assignable_v<decltype(*p), std::string>) {
            *p = value;
          } else {
            ADD_FAILURE() << column << " holds no text";
          }
        },
        T().field(r.get(), *ColumnIndex(T(), column)));
  }
  // The key as text, or empty when it has none.
  std::string Key(const std::shared_ptr<void>& r) const {
    return test_support::Text(T(), r.get(), "id").value_or("");
  }
  // cr_by_id, upd_by_id, created_by and updated_by of the record's row.
  std::vector<std::optional<std::string>> Authors(const std::shared_ptr<void>& r) {
    // The key is quoted either way; the server takes the quoted literal as the id column's type,
    // so the int64 checker key works too.
    return Row(Format("select cr_by_id, upd_by_id, created_by, updated_by from %s where id = '%s'",
                      T().table, Key(r)));
  }

  const RelationMembers* cr_by_ = nullptr;
  const RelationMembers* upd_by_ = nullptr;
  const RelationMembers* users_cr_by_ = nullptr;   // the user's end of CRBy
  const RelationMembers* users_upd_by_ = nullptr;  // and of UpdBy
};

// Each instance is named after its table.
INSTANTIATE_TEST_SUITE_P(
    Authors, DbCheckerAuthorsPgTest,
    ::testing::Values(AuthorsCase{"checkers", [] { return std::shared_ptr<void>(NewChecker()); }},
                      AuthorsCase{"checkers_config",
                                  [] { return std::shared_ptr<void>(NewConfig("cfg1")); }}),
    [](const auto& param) { return std::string(param.param.table); });

TEST_P(DbCheckerAuthorsPgTest, CreatorAndUpdaterAreSetLoadedAndRemovedApart) {
  using Opt = std::vector<std::optional<std::string>>;
  std::shared_ptr<void> u1 = StoredUser("u1");
  std::shared_ptr<void> u2 = StoredUser("u2");
  std::shared_ptr<void> rec = GetParam().make();
  // The authorship texts and upd_by_id are set before inserting so each step below can show which
  // columns it changes.
  SetText(rec, "created_by", "ann");
  SetText(rec, "updated_by", "bob");
  SetText(rec, "upd_by_id", "u2");
  ASSERT_TRUE(InsertRecord(T(), ctx_, db(), rec.get(), ColumnChoice::Infer()));
  const std::string key = Key(rec);

  // Setting the creator touches cr_by_id only; upd_by_id stays u2.
  ASSERT_TRUE(cr_by_->set_one(ctx_, ex(), rec.get(), false, u1));
  EXPECT_EQ(Last().query, Format(R"(UPDATE "%s" SET "cr_by_id"=$1 WHERE "id"=$2)", T().table));
  EXPECT_EQ(Last().args, (Args{"u1", key}));
  EXPECT_EQ(Authors(rec), (Opt{"u1", "u2", "ann", "bob"}));
  // The updater now points at u1 as well, through its own column.
  ASSERT_TRUE(upd_by_->set_one(ctx_, ex(), rec.get(), false, u1));
  EXPECT_EQ(Last().query, Format(R"(UPDATE "%s" SET "upd_by_id"=$1 WHERE "id"=$2)", T().table));
  EXPECT_EQ(Authors(rec), (Opt{"u1", "u1", "ann", "bob"}));
  EXPECT_EQ(cr_by_->get(rec.get()), (Records{u1}));
  EXPECT_EQ(upd_by_->get(rec.get()), (Records{u1}));
  // u1's lists of created and of updated rows each hold the record.
  EXPECT_EQ(users_cr_by_->get(u1.get()), (Records{rec}));
  EXPECT_EQ(users_upd_by_->get(u1.get()), (Records{rec}));

  // Loaded one after the other on the row read anew: each loader fills its
  // own field and the list of its own relation on the user it read.
  auto found = FindRecord(T(), ctx_, db(), KeyValues(T(), rec.get()).front(), {});
  ASSERT_TRUE(found.ok()) << found.error->Message();
  std::shared_ptr<void> fresh = found.value;
  // The fresh record has no loaded relations, so each loader must fill them.
  ASSERT_EQ(T().loaded(fresh.get(), WhenAbsent::kNull), nullptr);
  ASSERT_TRUE(cr_by_->load_single(ctx_, ex(), fresh, {}));
  ASSERT_TRUE(upd_by_->load_single(ctx_, ex(), fresh, {}));
  const Records creator = cr_by_->get(fresh.get());
  const Records updater = upd_by_->get(fresh.get());
  ASSERT_EQ(creator.size(), 1u);
  ASSERT_EQ(updater.size(), 1u);
  EXPECT_EQ(static_cast<const User*>(creator[0].get())->ID, "u1");
  EXPECT_EQ(static_cast<const User*>(updater[0].get())->ID, "u1");
  // The creator's user record has no updated-rows list, so each loader built its own record for u1
  // and filled only its own relation's list.
  EXPECT_EQ(users_cr_by_->get(creator[0].get()).size(), 1u);
  EXPECT_TRUE(users_upd_by_->get(creator[0].get()).empty());
  EXPECT_EQ(users_upd_by_->get(updater[0].get()).size(), 1u);

  // Removing the updater leaves the creator.
  ASSERT_TRUE(upd_by_->remove_one(ctx_, ex(), rec.get(), u1));
  // Removing the updater binds NULL for upd_by_id, keyed by the record's key.
  EXPECT_EQ(Last().args, (Args{std::nullopt, key}));
  EXPECT_EQ(Authors(rec), (Opt{"u1", std::nullopt, "ann", "bob"}));
  EXPECT_TRUE(upd_by_->get(rec.get()).empty());
  EXPECT_EQ(cr_by_->get(rec.get()), (Records{u1}));
  EXPECT_TRUE(users_upd_by_->get(u1.get()).empty());
  EXPECT_EQ(users_cr_by_->get(u1.get()).size(), 1u);

  // From the user's side, a set detaches the user's updated rows only.
  ASSERT_TRUE(upd_by_->set_one(ctx_, db(), rec.get(), false, u1));
  ex().calls.clear();
  // The set from u2's side detaches u2's updated rows first, then attaches rec; cr_by_id is left
  // alone.
  ASSERT_TRUE(users_upd_by_->set_many(ctx_, ex(), u2.get(), false, {rec}));
  EXPECT_EQ(ex().calls.at(0).query,
            Format(R"(update "%s" set "upd_by_id" = null where "upd_by_id" = $1)", T().table));
  EXPECT_EQ(Authors(rec), (Opt{"u1", "u2", "ann", "bob"}));
  EXPECT_EQ(upd_by_->get(rec.get()), (Records{u2}));
}

// A filter keyed by the empty text, with a present false flag written and
// not read back; a custom filter's authorship columns in their own order,
// an all-present insert that reads nothing back.
TEST_F(DbRuleTablesPgTest, FiltersAndCustomFiltersRoundTrip) {
  Filter f;
  // The empty text is a valid key here.
  f.ID = "";
  f.Container = "k";
  // A present false flag is written, unlike MatchAction's applied, which an insert leaves out when
  // false.
  f.IsActive = false;
  f.CreateTS = At("2024-04-01T00:00:00Z");
  f.CreatedBy = "ann";
  ASSERT_TRUE(f.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "filters" ("id","container","is_active","create_ts","created_by") VALUES ($1,$2,$3,$4,$5) RETURNING "name","data","update_ts","cr_by_id")");
  EXPECT_EQ(Last().args.at(2), "false");
  EXPECT_EQ(FilterExists(ctx_, ex(), ""), true);
  auto found = FindFilter(ctx_, ex(), "");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value->IsActive, std::optional<bool>(false));
  f.Data = Json{R"({"rules": ["a", "b"]})"};
  ASSERT_EQ(f.Update(ctx_, ex(), ColumnChoice::Infer()).value, 1);
  Filter over = f;
  over.Container = "k2";
  // The update on conflict targets the key, so the row keyed "" takes container "k2" and keeps the
  // data written before.
  ASSERT_TRUE(over.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_NE(Last().query.find(R"(ON CONFLICT ("id") DO UPDATE)"), std::string::npos);
  found = FindFilter(ctx_, ex(), "");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value->Container, "k2");
  EXPECT_EQ(found.value->Data, f.Data);

  // No creator to load: nothing is sent, each filter gets its loaded
  // record; the creator query binds the absent key and finds no one.
  auto a = std::make_shared<Filter>(f);
  auto b = std::make_shared<Filter>(f);
  FilterSlice filters = {a, b};
  const size_t sent = ex().calls.size();
  // With no key to look up, no statement is sent, yet each filter gets its loaded record.
  ASSERT_TRUE(a->L.LoadCRBy(ctx_, ex(), false, &filters));
  EXPECT_EQ(ex().calls.size(), sent);
  EXPECT_NE(a->R, nullptr);
  EXPECT_NE(b->R, nullptr);
  // The creator query binds the absent key as NULL and finds no one.
  auto nobody = f.CRBy().All(ctx_, ex());
  ASSERT_TRUE(nobody.ok());
  EXPECT_TRUE(nobody.value.empty());
  EXPECT_EQ(Last().args, (Args{std::nullopt}));

  // Delete sends its statement alone: the user's list keeps the filter.
  auto u = StoredUser("u1");
  ASSERT_TRUE(a->SetCRBy(ctx_, ex(), false, u));
  ex().calls.clear();
  // Delete sends one statement and leaves u's in-memory list holding the filter.
  EXPECT_EQ(a->Delete(ctx_, ex()), 1);
  EXPECT_EQ(ex().calls.size(), 1u);
  EXPECT_EQ(u->GetCRByFilters(), (FilterSlice{a}));

  CustomFilter cf;
  cf.ID = "cf1";
  cf.Name = "mine";
  cf.CreatedBy = "ann";
  cf.CreatedByID = "u-ann";
  cf.CreateTS = At("2024-04-01T00:00:00Z");
  ASSERT_TRUE(cf.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "custom_filters" ("id","scope_kind","name","created_by","created_by_id","create_ts") VALUES ($1,$2,$3,$4,$5,$6) RETURNING "scope_id","data","update_by_id","update_by","update_ts")");
  // scope_kind is among the written columns, so the unset kind goes out as "0".
  EXPECT_EQ(Last().args.at(1), "0");
  // full sets every defaulted column, so its insert has nothing to read back.
  CustomFilter full = cf;
  full.ID = "cf2";
  full.ScopeID = "s";
  full.ScopeKind = 2;
  full.Data = Json{"[]"};
  full.UpdateByID = "u-bob";
  full.UpdateBy = "bob";
  full.UpdateTS = At("2024-04-02T00:00:00Z");
  ASSERT_TRUE(full.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(Last().query.find("RETURNING"), std::string::npos) << Last().query;
  // Without RETURNING the insert is sent with exec set.
  EXPECT_TRUE(Last().exec);
  // The raw row shows each authorship value landed in its own column.
  EXPECT_EQ(Row("select created_by, created_by_id, update_by_id, update_by from custom_filters "
                "where id = 'cf2'"),
            (std::vector<std::optional<std::string>>{"ann", "u-ann", "u-bob", "bob"}));
  auto read = FindCustomFilter(ctx_, ex(), "cf2");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value->UpdateByID, "u-bob");
  EXPECT_EQ(read.value->UpdateBy, "bob");
  EXPECT_EQ(read.value->ScopeKind, 2);
  cf.UpdateBy = "carl";
  ASSERT_EQ(cf.Update(ctx_, ex(), ColumnChoice::Infer()).value, 1);
  EXPECT_EQ(FindCustomFilter(ctx_, ex(), "cf1").value->UpdateBy, "carl");
  EXPECT_EQ(cf.Delete(ctx_, ex()), 1);
  EXPECT_EQ(CustomFilterExists(ctx_, ex(), "cf1"), false);
}

// The table without a defaulted column: inserts read nothing back, an
// update without a column is refused before sending, and an upsert reads
// the key back or, doing nothing on a stored key, succeeds with no row.
TEST_F(DbRuleTablesPgTest, IndexedDocumentsWithoutDefaults) {
  SearchIndexedDoc doc;
  doc.ID = "d1";
  doc.CreateTS = At("2024-04-01T00:00:00Z");
  // Inferred and whitelisted inserts give the same statement, since the table has only these two
  // columns.
  for (const ColumnChoice& choice :
       {ColumnChoice::Infer(), ColumnChoice::Whitelist({"id", "create_ts"})}) {
    SCOPED_TRACE(static_cast<int>(choice.kind));
    ASSERT_TRUE(doc.Insert(ctx_, ex(), choice));
    EXPECT_EQ(Last().query,
              R"(INSERT INTO "search_indexed_docs" ("id","create_ts") VALUES ($1,$2))");
    EXPECT_TRUE(Last().exec);
    // Deleting lets the next choice insert the same key.
    EXPECT_EQ(doc.Delete(ctx_, ex()), 1);
  }
  ASSERT_TRUE(doc.Insert(ctx_, ex(), ColumnChoice::Infer()));
  doc.CreateTS = At("2024-04-05T00:00:00Z");
  // The inferred update sets the one non-key column.
  auto updated = doc.Update(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated.value, 1);
  EXPECT_EQ(Last().query, R"(UPDATE "search_indexed_docs" SET "create_ts"=$1 WHERE "id"=$2)");
  // Both choices leave no column to set, so the update is refused before sending.
  for (const ColumnChoice& choice :
       {ColumnChoice::Whitelist({}), ColumnChoice::Blacklist({"create_ts"})}) {
    SCOPED_TRACE(static_cast<int>(choice.kind));
    const size_t sent = ex().calls.size();
    auto refused = doc.Update(ctx_, ex(), choice);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error->Message(),
              "models: unable to update search_indexed_docs, could not build whitelist");
    EXPECT_EQ(ex().calls.size(), sent);
  }

  int after = 0;
  // Counts the after-upsert hook's runs, one per upsert, including the upsert that finds its key
  // stored and writes nothing.
  AddHook(TableOf<SearchIndexedDoc>(), HookPoint::kAfterUpsert,
          [&](const Context&, sql::Executor&, void*) -> Result<void> {
            ++after;
            return {};
          });
  struct Case {
    const char* id;
    bool update_on_conflict;
    const char* stored_after;  // the row's time after the upsert
  } cases[] = {
      {"d1", true, "2024-04-09"},   // updated
      {"d2", true, "2024-04-09"},   // inserted
      {"d1", false, "2024-04-09"},  // kept: the earlier case wrote it
      {"d3", false, "2024-04-10"},  // inserted
  };
  // Paired with the cases by run: the 2024-04-11 time of the third case goes nowhere, as its row
  // keeps 2024-04-09.
  const char* times[] = {"2024-04-09T00:00:00Z", "2024-04-09T00:00:00Z", "2024-04-11T00:00:00Z",
                         "2024-04-10T00:00:00Z"};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("%s, update on conflict %d", c.id, c.update_on_conflict));
    SearchIndexedDoc u;
    u.ID = c.id;
    u.CreateTS = At(times[run++]);
    const Time given = u.CreateTS;
    ASSERT_TRUE(u.Upsert(ctx_, ex(), c.update_on_conflict, {}, ColumnChoice::Infer(),
                         ColumnChoice::Infer()));
    // Each upsert reads back the key through RETURNING, so exec is false even with no defaulted
    // column.
    EXPECT_FALSE(Last().exec);
    EXPECT_TRUE(Last().query.ends_with(R"( RETURNING "id")")) << Last().query;
    EXPECT_EQ(u.ID, c.id);
    // The record's time stays as given, whether a row came back or not.
    EXPECT_EQ(u.CreateTS, given);  // left as it was, row or no row
    // after equals run, so the hook ran once for each upsert, the one that kept the stored row
    // included.
    EXPECT_EQ(after, run);
    EXPECT_EQ(Row(Format("select to_char(create_ts at time zone 'UTC', 'YYYY-MM-DD') from "
                         "search_indexed_docs where id = '%s'",
                         c.id)),
              (std::vector<std::optional<std::string>>{c.stored_after}));
  }
}

// Every rule table on a record whose key no row has: the finder and the
// record's reload give the no-rows error itself (the record left as it
// was), the existence test false, update and delete a count of 0 and no
// error; the list operations find nothing.
TEST_F(DbRuleTablesPgTest, RecordsWhoseKeyIsNotStored) {
  // The eleven rule tables, each run against a key that no row holds.
  const TableDesc* tables[] = {
      &TableOf<Filter>(),         &TableOf<CustomFilter>(),     &TableOf<CopyAction>(),
      &TableOf<CopyActionRule>(), &TableOf<MatchAction>(),      &TableOf<SearchResult>(),
      &TableOf<SearchIndex>(),    &TableOf<Template>(),         &TableOf<CheckersConfig>(),
      &TableOf<Checker>(),        &TableOf<SearchIndexedDoc>(),
  };
  for (const TableDesc* t : tables) {
    SCOPED_TRACE(t->table);
    std::shared_ptr<void> rec = t->make();
    // Sets the key to "absent" for text keys and 42 for int64 keys, the only key types these
    // tables use.
    std::visit(
        [](auto* p) {
          using V = std::remove_cvref_t<decltype(*p)>;
          if constexpr (std::is_same_v<V, std::string>) *p = "absent";
          if constexpr (std::is_same_v<V, int64_t>) *p = 42;
        },
        t->field(rec.get(), t->keys.front()));
    // The not-null documents must hold JSON even when no row takes them.
    for (int c = 0; c < static_cast<int>(t->columns.size()); ++c) {
      if (t->columns[c].kind == ValueKind::kJson && !t->columns[c].nullable) {
        *std::get<Json*>(t->field(rec.get(), c)) = Json{"{}"};
      }
    }
    // Snapshots every field as parameter text, to show the failed reads left the record untouched.
    auto texts = [&] {
      std::vector<std::optional<std::string>> out;
      for (int c = 0; c < static_cast<int>(t->columns.size()); ++c) {
        out.push_back(sql::ParamText(FieldParam(ReadField(*t, rec.get(), c)).value()));
      }
      return out;
    };
    const auto before = texts();
    const sql::Value key = KeyValues(*t, rec.get()).front();

    auto found = FindRecord(*t, ctx_, ex(), key, {});
    ASSERT_FALSE(found.ok());
    // The finder returns the plain no-rows error, unwrapped.
    EXPECT_EQ(found.error->Kind(), ErrorKind::kNoRows);
    EXPECT_EQ(found.error->Message(), sql::kNoRowsMessage);
    auto reloaded = ReloadRecord(*t, ctx_, ex(), rec.get());
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().Kind(), ErrorKind::kNoRows);
    EXPECT_EQ(reloaded.error().Message(), sql::kNoRowsMessage);
    // The failed reload changed no field.
    EXPECT_EQ(texts(), before);
    EXPECT_EQ(RecordExists(*t, ctx_, ex(), key), false);

    // An update that matches no row reports 0, not an error.
    Outcome<int64_t> updated = UpdateRecord(*t, ctx_, ex(), rec.get(), ColumnChoice::Infer());
    ASSERT_TRUE(updated.ok()) << updated.error->Message();
    EXPECT_EQ(updated.value, 0);
    EXPECT_TRUE(Last().query.starts_with(Format("UPDATE \"%s\" SET ", t->table)));
    auto deleted = DeleteRecord(*t, ctx_, ex(), rec.get());
    ASSERT_TRUE(deleted) << deleted.error().Message();
    EXPECT_EQ(*deleted, 0);
    EXPECT_EQ(Last().query, Format("DELETE FROM \"%s\" WHERE \"%s\"=$1", t->table,
                                   t->columns[t->keys.front()].name));
    // The list operations run only for tables whose capabilities include list.
    if (t->capabilities.list) {
      // A one-record list holding the same absent key.
      void* const records[] = {rec.get()};
      auto all = SliceReloadAll(*t, ctx_, ex(), records);
      ASSERT_TRUE(all) << all.error().Message();
      EXPECT_TRUE(all->empty());
      auto none = SliceDeleteAll(*t, ctx_, ex(), records);
      ASSERT_TRUE(none) << none.error().Message();
      EXPECT_EQ(*none, 0);
    }
    EXPECT_EQ(texts(), before);
  }
}

}  // namespace
}  // namespace rv::db
