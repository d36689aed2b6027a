/*
 * Tests the migrator's Save, which reads reviews, comments and comment-marker relations in one
 * read-only transaction and writes them as entries of a key-value store, in a folder or in a store
 * it is given. Each test gives a FakeExecutor canned tables for the three save queries and wraps
 * it in a FakeDatabase and an ObservedDatabase, which can break a row stream at a chosen row. It
 * then runs Save and checks the log messages, the transaction calls and the stored entries. Cases
 * cover the new, force and merge open modes, key prefixes, large batches, failures at each step,
 * folders of other files, connection errors and the variable that turns the save off.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/env.h"
#include "migrate/migrator.h"
#include "migrate/records.h"
#include "migrate/store.h"
#include "support/captured_log.h"
#include "support/fake_executor.h"
#include "support/migrate/observed_database.h"
#include "support/migrate/statements.h"
#include "support/migrate/store_entries.h"
#include "support/temp_folder.h"

namespace rv::migrate {
namespace {

using namespace rv::migrate::testing;
using test_support::CapturedLog;
using test_support::FakeDatabase;
using test_support::FakeExecutor;
using test_support::LogMessages;
using test_support::TempFolder;
using Table = FakeExecutor::Table;
using Cell = std::optional<std::string>;

// One group_review row of the save's query, in its column order.
std::vector<Cell> ReviewRow(std::string occurrence, std::string id, Cell status,
                            std::string create_ts, Cell created_by = std::nullopt) {
  // Columns not passed in are fixed. The third gives created_from "analysis", the fifth severity
  // "Major", the sixth is null, the ninth gives cr_by_id "u-1" and the last gives container, as
  // the JSON in the first test shows.
  return {std::move(occurrence),
          std::move(id),
          "analysis",
          std::move(status),
          "Major",
          std::nullopt,
          std::move(create_ts),
          std::move(created_by),
          "u-1",
          "3f1e6a3c-0000-4000-8000-000000000001"};
}

// Column order is id, text, ref, create_ts, update_ts (index 4, left null here), a fixed sixth
// value, then user_id. The fixed create_ts carries a half-second fraction, which the first test
// reads back as ".5Z".
std::vector<Cell> CommentRow(std::string id, Cell text, std::string ref) {
  return {std::move(id), std::move(text), std::move(ref), "2024-03-01 10:20:30.5+00",
          std::nullopt,  "ann",           "u-2"};
}

// Each test gets a fresh executor, database, log and temporary folder, so counts such as Commits()
// and Begins() start from zero.
class SaveTest : public ::testing::Test {
 protected:
  // db_ and observed_ keep pointers to the members declared before them, so the declaration order
  // of exec_, db_ and observed_ must stay. All three queries answer with empty tables; a later
  // Answer for the same query replaces the earlier one, so a test sets only the tables it cares
  // about.
  SaveTest() : db_(&exec_), observed_(&db_) {
    exec_.Answer(std::string(kSaveReviewsQuery), Table{});
    exec_.Answer(std::string(kSaveCommentsQuery), Table{});
    exec_.Answer(std::string(kSaveRelationsQuery), Table{});
  }

  // The database comes from observed_ and the environment only from the given map, so a variable
  // set in the real process cannot change a test.
  Migrator Make(bool overwrite = false, bool merge = false,
                std::map<std::string, std::string, std::less<>> env = {}) {
    return NewMigrator(Context::Background(),
                       {WithPG("postgresql://unused"), WithOverwrite(overwrite), WithMerge(merge),
                        WithDatabase(&observed_), WithEnv(MapEnv(std::move(env)))});
  }
  // Always saves into folder_, which no test creates beforehand unless it needs an existing
  // folder.
  Result<void> Save(bool overwrite = false, bool merge = false) {
    return Make(overwrite, merge).Save(Context::Background(), folder_);
  }
  // create_if_missing is false, so a save that left no store becomes a test failure instead of a
  // fresh, empty store; on failure it records the error and returns nullptr.
  std::unique_ptr<Store> OpenStore() {
    auto store = Store::Open(folder_, {.create_if_missing = false});
    EXPECT_TRUE(store) << store.error().Message();
    return store ? *std::move(store) : nullptr;
  }
  // Only the message texts of the captured log are compared, in the order they were written.
  std::vector<std::string> Messages() const { return LogMessages(log_.Text()); }

  CapturedLog log_;
  TempFolder dir_{"rv-migrate"};
  // Lies inside the temporary folder but is not created here; a save or a test makes it.
  const std::string folder_ = dir_.Path("store");
  FakeExecutor exec_;
  FakeDatabase db_;
  ObservedDatabase observed_;
};

TEST_F(SaveTest, StoresNewestReviewsCommentsAndRelationsInOneReadOnlySnapshot) {
  // occ-1 has two rows, and only id 12, the one with the later create_ts, is kept. So three rows
  // give "Stored 2 reviews". The occ-2 row has a quarter-second fraction and a created_by, to
  // check both survive.
  exec_.Answer(std::string(kSaveReviewsQuery),
               Table{ReviewRow("occ-1", "12", "Confirmed", "2024-03-02 00:00:00+00"),
                     ReviewRow("occ-1", "11", "Confirmed", "2024-03-01 00:00:00+00"),
                     ReviewRow("occ-2", "13", "Undecided", "2024-01-01 08:00:00.25+00", "bob")});
  // c-1 has markup characters, to check the text is stored as it is; c-2 has null text, which must
  // stay null rather than become empty.
  exec_.Answer(std::string(kSaveCommentsQuery),
               Table{CommentRow("c-1", "<b>&", "occ-1"), CommentRow("c-2", std::nullopt, "occ-1"),
                     CommentRow("c-3", "x", "occ-1")});
  // Each row has a comment-id array and an occurrence array in array-literal text. The second row
  // has a null comment array. The third row tests quoting: a quoted comma, escaped quote and
  // backslash, a quoted NULL, an empty element, a leading space and braces.
  exec_.Answer(
      std::string(kSaveRelationsQuery),
      Table{{"{c-1,c-2,c-3}", "{occ-1,occ-1,occ-1}"},
            {std::nullopt, "{occ-2}"},
            {"{\"a,b\",\"q\\\"x\",\"back\\\\slash\",\"NULL\",\"\",\" sp\",\"{br}\"}", "{occ-3}"}});
  ASSERT_TRUE(Save()) << Save().error().Message();

  // One REPEATABLE READ READ ONLY transaction runs the three queries, which
  // take no parameters, and commits.
  ASSERT_EQ(db_.Begins().size(), 1u);
  EXPECT_EQ(db_.Begins()[0].isolation, sql::Isolation::kRepeatableRead);
  EXPECT_TRUE(db_.Begins()[0].read_only);
  ASSERT_EQ(exec_.Calls().size(), 3u);
  EXPECT_EQ(exec_.Calls()[0].query, kSaveReviewsQuery);
  EXPECT_EQ(exec_.Calls()[1].query, kSaveCommentsQuery);
  EXPECT_EQ(exec_.Calls()[2].query, kSaveRelationsQuery);
  for (const auto& call : exec_.Calls()) EXPECT_TRUE(call.args.empty());
  EXPECT_EQ(exec_.Commits(), 1);

  // "Stored 5 comment-marker relations" matches the occurrence elements 3 + 1 + 1 over the three
  // rows, although occ-1 ends up as a single entry.
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Storing reviews", "Stored 2 reviews", "Storing comments",
                                      "Stored 3 comments", "Storing comment-marker relation",
                                      "Stored 5 comment-marker relations",
                                      "Storing review information is completed"}));

  std::unique_ptr<Store> store = OpenStore();
  ASSERT_TRUE(store);
  // The entry read back as a review of occurrence occ-1; it must hold id 12, the later of that
  // occurrence's two rows.
  const Result<GroupReview> newest = UnpackReview(*store->Get(std::string("\x01/occ-1")));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, 12);
  // The "+00" offset becomes "Z" with no fraction. group_ref is an empty string, and created_by is
  // null because the row left it out.
  EXPECT_EQ(
      *RecordJson(*newest),
      R"({"ID":12,"created_from":"analysis","group_ref":"",)"
      R"("container":"3f1e6a3c-0000-4000-8000-000000000001","status":"Confirmed",)"
      R"("severity":"Major","action":null,"is_active":null,"create_ts":"2024-03-02T00:00:00Z",)"
      R"("created_by":null,"cr_by_id":"u-1"})");
  const Result<GroupReview> other = UnpackReview(*store->Get(std::string("\x01/occ-2")));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->created_by, "bob");
  // kTrimmed keeps the ".25" fraction without trailing zeros, which shows the stored time kept
  // sub-second precision.
  EXPECT_EQ(*FormatRFC3339(other->create_ts, Fraction::kTrimmed), "2024-01-01T08:00:00.25Z");

  std::set<std::string> ids;
  for (const char* key : {"\x03/c-1", "\x03/c-2", "\x03/c-3"}) {
    // key + 2 skips the leading kind byte and slash, so the trace shows only the comment id.
    SCOPED_TRACE(key + 2);
    const Result<Comment> c = UnpackComment(*store->Get(key));
    ASSERT_TRUE(c) << c.error().Message();
    // A new version-7 UUID; the key keeps the database id.
    ASSERT_EQ(c->id.size(), 36u);
    // In the 8-4-4-4-12 text form of a UUID, index 14 is the first character of the third group,
    // the version digit.
    EXPECT_EQ(c->id[14], '7');
    ids.insert(c->id);
    EXPECT_EQ(c->ref, "occ-1");
    EXPECT_EQ(*FormatRFC3339(*c->create_ts, Fraction::kTrimmed), "2024-03-01T10:20:30.5Z");
    EXPECT_EQ(c->update_ts, std::nullopt);
    EXPECT_EQ(c->user_id, "u-2");
  }
  // Three distinct ids show each comment got its own new identifier.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(UnpackComment(*store->Get("\x03/c-1"))->text, "<b>&");
  EXPECT_EQ(UnpackComment(*store->Get("\x03/c-2"))->text, std::nullopt);

  // Relation entries are JSON arrays of comment ids, in the order of the database array.
  EXPECT_EQ(*store->Get("\x07/occ-1"), R"(["c-1","c-2","c-3"])");
  // A null comment array is stored as JSON null, not as an empty array.
  EXPECT_EQ(*store->Get("\x07/occ-2"), "null");
  // Quotes around elements are removed and backslash escapes resolved, so "NULL" stays a string
  // and "" an empty string. JSON then escapes the quote and the backslash again.
  EXPECT_EQ(*store->Get("\x07/occ-3"), R"(["a,b","q\"x","back\\slash","NULL",""," sp","{br}"])");
}

TEST_F(SaveTest, EmptyDatabaseGivesAnEmptyStore) {
  ASSERT_TRUE(Save());
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Storing reviews", "Stored 0 reviews", "Storing comments",
                                      "Stored 0 comments", "Storing comment-marker relation",
                                      "Stored 0 comment-marker relations",
                                      "Storing review information is completed"}));
  // Only the entries that say the save finished.
  std::unique_ptr<Store> store = OpenStore();
  std::vector<std::string> keys;
  // The start key is built with length 1 because std::string("\0") would be empty; together with
  // "\xff" the range covers every key starting below that byte.
  ASSERT_TRUE(store->ForEachKey(std::string("\0", 1), "\xff",
                                [&](std::string_view k) { keys.emplace_back(k); }));
  // With no rows, only the two bookkeeping keys exist, listed in key order: the complete key
  // before the started key.
  EXPECT_EQ(keys, (std::vector<std::string>{std::string(kSaveCompleteKey),
                                            std::string(kSaveStartedKey)}));
}

// A given store is used in place of the folder, which is never made, and
// stays open after the run; with a key prefix every key the save writes,
// and every range a forced save empties, lies under the prefix. The
// entries of another use stay as they were, also one that looks like a
// save's.
TEST_F(SaveTest, GivenStoreWithAKeyPrefixTakesOnlyPrefixedKeys) {
  exec_.Answer(std::string(kSaveReviewsQuery),
               Table{ReviewRow("occ-1", "12", "Confirmed", "2024-03-02 00:00:00+00")});
  exec_.Answer(std::string(kSaveCommentsQuery), Table{CommentRow("c-1", "t", "occ-1")});
  exec_.Answer(std::string(kSaveRelationsQuery), Table{{"{c-1}", "{occ-1}"}});
  // A store opened at another path, with default options, so creating it is allowed; the migrator
  // must write into it instead of folder_.
  std::unique_ptr<Store> store = *Store::Open(dir_.Path("shared"), {});
  // Keys written through this KeySpace start with "tenant/", as the filters below rely on.
  const KeySpace keys("tenant");
  // Unprefixed keys shaped like a save's, plus near misses that sort just before, inside or after
  // the prefix range ("tenan", "tenant-2/…", "tenanu"). A range delete that overshot "tenant/"
  // would remove one of them.
  const std::string other_keys[] = {StoreKey(ReviewStoreKind::kStoredReview, "occ-1"),
                                    StoreKey(ReviewStoreKind::kRestoredMark, "m"),
                                    std::string(kSaveStartedKey),
                                    "tenan",
                                    "tenant-2/\x01/occ-1",
                                    "tenanu"};
  for (const std::string& key : other_keys)
    ASSERT_TRUE(store->Put(key, "other use", Durability::kBuffered));
  // A mark of an earlier restore under the prefix, and the entry of the
  // database it holds for, which a forced save empties.
  ASSERT_TRUE(store->Put(keys.Mark("occ-1", "U-1"), "\x01", Durability::kBuffered));
  ASSERT_TRUE(store->Put(keys.Prefixed(kMarksDatabaseKey), "{}", Durability::kBuffered));
  // Taken before any save; a save adds prefixed keys yet must leave this map unchanged, so it
  // covers only entries outside "tenant/".
  const std::map<std::string, std::string> others = StoreEntries(*store, "tenant/");

  // The first run goes into a store that already holds prefixed entries without force; the second,
  // forced run goes over the result of the first.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "first");
    const Result<void> saved =
        NewMigrator(Context::Background(),
                    {WithOverwrite(force), WithDatabase(&observed_), WithStore(store.get()),
                     WithKeyPrefix("tenant"), WithEnv(MapEnv({}))})
            .Save(Context::Background(), folder_);
    ASSERT_TRUE(saved) << saved.error().Message();
    // folder_ is never created when a store is given, on either run.
    EXPECT_FALSE(std::filesystem::exists(folder_));
    EXPECT_EQ(StoreEntries(*store, "tenant/"), others);
    std::vector<std::string> prefixed;
    // StoreEntries gives a sorted map, which is why expected is sorted before the comparison.
    for (const auto& [key, value] : StoreEntries(*store))
      if (key.starts_with("tenant/")) prefixed.push_back(key);
    std::vector<std::string> expected = {keys.Prefixed(kSaveCompleteKey),
                                         keys.Prefixed(kSaveStartedKey),
                                         keys.Key(ReviewStoreKind::kStoredReview, "occ-1"),
                                         keys.Key(ReviewStoreKind::kStoredComment, "c-1"),
                                         keys.Key(ReviewStoreKind::kRelation, "occ-1")};
    // The plain run keeps the earlier restore mark and its marks-database entry; the forced run
    // deletes both along with the rest of the prefix range.
    if (!force) expected.push_back(keys.Mark("occ-1", "U-1"));
    if (!force) expected.push_back(keys.Prefixed(kMarksDatabaseKey));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(prefixed, expected);
    EXPECT_EQ(UnpackReview(*store->Get(keys.Key(ReviewStoreKind::kStoredReview, "occ-1")))->id, 12);
    EXPECT_EQ(*store->Get(keys.Key(ReviewStoreKind::kRelation, "occ-1")), R"(["c-1"])");
  }
}

// neither, force and merge against a folder with a store and without one.
TEST_F(SaveTest, OpenModes) {
  struct Case {
    const char* name;
    bool force, merge, with_store;
    const char* error;  // part of the error, or nullptr
  };
  const Case cases[] = {
      {"new", false, false, false, nullptr},
      {"new over store", false, false, true, "cannot open DB: Invalid argument: "},
      {"force", true, false, false, nullptr},
      {"force over store", true, false, true, nullptr},
      {"merge", false, true, false, "does not exist (create_if_missing is false)"},
      {"merge over store", false, true, true, nullptr},
      {"force and merge", true, true, false, "cannot open DB: "},
      {"force and merge over store", true, true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a missing folder; with_store then adds an empty store made with
    // default options.
    std::filesystem::remove_all(folder_);
    if (c.with_store) {
      ASSERT_TRUE(Store::Open(folder_, {}));
    }
    // Force together with merge behaves like merge, since merge switches overwrite off (see the
    // next test). So it fails without a store and succeeds over one.
    Result<void> saved = Save(c.force, c.merge);
    if (c.error == nullptr) {
      EXPECT_TRUE(saved) << saved.error().Message();
    } else {
      ASSERT_FALSE(saved);
      EXPECT_NE(saved.error().Message().find(c.error), std::string::npos)
          << saved.error().Message();
      // rfind with position 0 only matches at the start, so every open-mode error begins with
      // "cannot open DB: ".
      EXPECT_EQ(saved.error().Message().rfind("cannot open DB: ", 0), 0u);
    }
  }
}

TEST_F(SaveTest, ForceWithMergeLogsMergeOnce) {
  const Migrator m = Make(true, true);
  // Merge wins: asking for both leaves overwrite false and merge true.
  EXPECT_FALSE(m.Config().overwrite);
  EXPECT_TRUE(m.Config().merge);
  // The message is logged when the migrator is built, not when it saves.
  EXPECT_EQ(Messages(), std::vector<std::string>{"Merge strategy will be used"});
  const Migrator plain = Make(true, false);
  EXPECT_TRUE(plain.Config().overwrite);
  // A plain force logs nothing, so the count stays at the one merge message.
  EXPECT_EQ(Messages().size(), 1u);
}

// Merge keeps what an earlier save stored for a comment, identifier
// included, while reviews and relations are replaced; force stores every
// comment again under a new identifier.
TEST_F(SaveTest, MergeKeepsStoredCommentsForceRenewsThem) {
  exec_.Answer(std::string(kSaveReviewsQuery),
               Table{ReviewRow("occ-1", "1", "Confirmed", "2024-03-01 00:00:00+00")});
  exec_.Answer(std::string(kSaveCommentsQuery), Table{CommentRow("c-1", "first", "occ-1")});
  exec_.Answer(std::string(kSaveRelationsQuery), Table{{"{c-1}", "{occ-1}"}});
  ASSERT_TRUE(Save());
  // Each read opens the store anew and drops the handle at the end of the call, so no handle is
  // held while a later Save opens the folder.
  auto stored = [&](std::string_view key) { return *OpenStore()->Get(key); };
  const Comment first = *UnpackComment(stored("\x03/c-1"));

  exec_.Answer(std::string(kSaveReviewsQuery),
               Table{ReviewRow("occ-1", "2", "Confirmed", "2024-04-01 00:00:00+00")});
  exec_.Answer(std::string(kSaveCommentsQuery),
               Table{CommentRow("c-1", "edited", "occ-1"), CommentRow("c-2", "new", "occ-1")});
  exec_.Answer(std::string(kSaveRelationsQuery), Table{{"{c-1,c-2}", "{occ-1,occ-1}"}});
  // Merge run: c-1 is answered with "edited" but must keep its stored text and identifier. c-2 is
  // added, and the review and relation for occ-1 are rewritten.
  ASSERT_TRUE(Save(false, true));
  const Comment merged = *UnpackComment(stored("\x03/c-1"));
  EXPECT_EQ(merged.id, first.id);
  EXPECT_EQ(merged.text, "first");
  EXPECT_EQ(UnpackComment(stored("\x03/c-2"))->text, "new");
  EXPECT_EQ(UnpackReview(stored("\x01/occ-1"))->id, 2);
  EXPECT_EQ(stored("\x07/occ-1"), R"(["c-1","c-2"])");
  const std::vector<std::string> messages = Messages();
  // Only c-2 was newly stored, so the merge logs one comment although the query returned two.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Stored 1 comments"), messages.end());

  // The second set of answers is still in place, so the forced run sees "edited" and gives c-1 a
  // new identifier.
  ASSERT_TRUE(Save(true, false));
  const Comment forced = *UnpackComment(stored("\x03/c-1"));
  EXPECT_NE(forced.id, first.id);
  EXPECT_EQ(forced.text, "edited");
}

// Comments whose values do not compress, more than the store's batch
// size: every entry still arrives.
TEST_F(SaveTest, LargeSavesKeepEveryEntry) {
  // A fixed seed makes the random text, and any failure, repeatable.
  std::mt19937 random(7);
  // Printable ASCII from '!' to '~'.
  std::uniform_int_distribution<int> printable(33, 126);
  Table comments;
  Table relations;
  // 300 comments of 8192 random bytes each, about 2.4 MiB, far more than one small batch.
  for (int i = 0; i < 300; ++i) {
    std::string text(8192, ' ');
    for (char& ch : text) ch = static_cast<char>(printable(random));
    comments.push_back(CommentRow("c-" + std::to_string(i), text, "occ"));
  }
  // Reviews and relations keep the empty answers from the constructor.
  exec_.Answer(std::string(kSaveCommentsQuery), comments);
  ASSERT_TRUE(Save());
  std::unique_ptr<Store> store = OpenStore();
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const Result<std::string> value = store->Get("\x03/c-" + std::to_string(i));
    ASSERT_TRUE(value);
    // Column 1 of a comment row is its text.
    EXPECT_EQ(UnpackComment(*value)->text, comments[i][1]);
  }
}

// Every failure ends the save with its own message, rolls the read-only
// transaction back, and never reports a partial save as success.
TEST_F(SaveTest, FailuresEndTheSave) {
  // A plain server error; its messages carry no "reading …" prefix in the cases below.
  const Error server("ERROR: permission denied for table comments (SQLSTATE 42501)");
  // kConnectionLost errors get an extra context prefix such as "reading reviews: " or "committing:
  // ", as the expected messages show.
  const Error lost("server closed the connection unexpectedly", ErrorKind::kConnectionLost);
  struct Case {
    const char* name;
    std::function<void(FakeExecutor&, ObservedDatabase&)> arrange;
    const char* error;  // nullptr: the save succeeds
  };
  const Case cases[] = {
      {"review query fails",
       [&](FakeExecutor& e, ObservedDatabase&) {
         e.Answer(std::string(kSaveReviewsQuery), Fail(server));
       },
       "failed to query active reviews: ERROR: permission denied"},
      {"review rows break off",
       [&](FakeExecutor& e, ObservedDatabase& o) {
         e.Answer(std::string(kSaveReviewsQuery),
                  Table{ReviewRow("a", "1", "x", "2024-03-01 00:00:00+00"),
                        ReviewRow("b", "2", "x", "2024-03-01 00:00:00+00")});
         // Row index 1 fails, so the first row is read and the stream breaks on the second.
         o.FailRowsAt(std::string(kSaveReviewsQuery), 1, server);
       },
       "failed to scan group review: ERROR: permission denied"},
      {"review rows lose the connection",
       [&](FakeExecutor& e, ObservedDatabase& o) {
         e.Answer(std::string(kSaveReviewsQuery),
                  Table{ReviewRow("a", "1", "x", "2024-03-01 00:00:00+00")});
         // With one row, failing at index 1 breaks the stream after its last row, at the end of
         // the stream.
         o.FailRowsAt(std::string(kSaveReviewsQuery), 1, lost);
       },
       "reading reviews: failed to scan group review: server closed the connection"},
      {"review query loses the connection",
       [&](FakeExecutor& e, ObservedDatabase&) {
         e.Answer(std::string(kSaveReviewsQuery), Fail(lost));
       },
       "reading reviews: failed to query active reviews: server closed"},
      {"review id not a number",
       [&](FakeExecutor& e, ObservedDatabase&) {
         // A non-numeric id fails the scan of column 1, and the message names the occurrence "a".
         e.Answer(std::string(kSaveReviewsQuery),
                  Table{ReviewRow("a", "x1", "x", "2024-03-01 00:00:00+00")});
       },
       "failed to scan group review of occurrence \"a\": sql: Scan error on column index 1"},
      {"review time infinite",
       [&](FakeExecutor& e, ObservedDatabase&) {
         // "infinity" and years outside 0001–9999 are refused with a message that names the column
         // and the review id and says how to repair the data.
         e.Answer(std::string(kSaveReviewsQuery), Table{ReviewRow("a", "1", "x", "infinity")});
       },
       "failed to scan group review of occurrence \"a\": group_review.create_ts of review 1 is "
       "\"infinity\", which a save cannot keep (only times of the years 0001 to 9999): set it to "
       "such a time and save again"},
      {"review time past the year 9999",
       [&](FakeExecutor& e, ObservedDatabase&) {
         e.Answer(std::string(kSaveReviewsQuery),
                  Table{ReviewRow("a", "7", "x", "10000-01-01 00:00:00+00")});
       },
       "failed to scan group review of occurrence \"a\": group_review.create_ts of review 7 is "
       "\"10000-01-01 00:00:00+00\", which a save cannot keep (only times of the years 0001 to "
       "9999): set it to such a time and save again"},
      {"review without its occurrence id",
       [&](FakeExecutor& e, ObservedDatabase&) {
         std::vector<Cell> row = ReviewRow("a", "1", "x", "2024-03-01 00:00:00+00");
         // Without an occurrence id, the message cannot name one and gives only the column index.
         row[0] = std::nullopt;
         e.Answer(std::string(kSaveReviewsQuery), Table{row});
       },
       "failed to scan group review: sql: Scan error on column index 0"},
      {"comment rows break off",
       [&](FakeExecutor& e, ObservedDatabase& o) {
         e.Answer(std::string(kSaveCommentsQuery), Table{CommentRow("c", "t", "a")});
         o.FailRowsAt(std::string(kSaveCommentsQuery), 1, server);
       },
       "cannot scan comment: ERROR: permission denied"},
      {"comment rows lose the connection",
       [&](FakeExecutor& e, ObservedDatabase& o) {
         e.Answer(std::string(kSaveCommentsQuery), Table{CommentRow("c", "t", "a")});
         o.FailRowsAt(std::string(kSaveCommentsQuery), 1, lost);
       },
       "reading comments: cannot scan comment: server closed"},
      {"comment without its ref",
       [&](FakeExecutor& e, ObservedDatabase&) {
         std::vector<Cell> row = CommentRow("c-7", "t", "a");
         // Column 2 is ref, and the message names the comment id "c-7".
         row[2] = std::nullopt;
         e.Answer(std::string(kSaveCommentsQuery), Table{row});
       },
       "cannot scan comment \"c-7\": sql: Scan error on column index 2"},
      {"comment time infinite",
       [&](FakeExecutor& e, ObservedDatabase&) {
         std::vector<Cell> row = CommentRow("c-8", "t", "a");
         // Index 4 is update_ts; "-infinity" is refused like "infinity".
         row[4] = "-infinity";
         e.Answer(std::string(kSaveCommentsQuery), Table{row});
       },
       "cannot scan comment \"c-8\": comments.update_ts is \"-infinity\", which a save cannot "
       "keep (only times of the years 0001 to 9999): set it to such a time and save again"},
      {"comment time before the year 1",
       [&](FakeExecutor& e, ObservedDatabase&) {
         std::vector<Cell> row = CommentRow("c-9", "t", "a");
         // Index 3 is create_ts; a BC date lies before year 1 and is refused.
         row[3] = "0044-03-15 00:00:00+00 BC";
         e.Answer(std::string(kSaveCommentsQuery), Table{row});
       },
       "cannot scan comment \"c-9\": comments.create_ts is \"0044-03-15 00:00:00+00 BC\", "
       "which a save cannot keep (only times of the years 0001 to 9999): set it to such a time "
       "and save again"},
      {"relation rows break off",
       [&](FakeExecutor&, ObservedDatabase& o) {
         // Index 0 fails before any row, with the relations table empty.
         o.FailRowsAt(std::string(kSaveRelationsQuery), 0, server);
       },
       "failed to scan comment to markers relations: ERROR: permission denied"},
      {"relation rows lose the connection",
       [&](FakeExecutor&, ObservedDatabase& o) {
         o.FailRowsAt(std::string(kSaveRelationsQuery), 0, lost);
       },
       "reading comment-marker relations: failed to scan comment to markers relations: server"},
      {"relation with a NULL element",
       [&](FakeExecutor& e, ObservedDatabase&) {
         // An unquoted NULL element is refused, while the first test shows a quoted "NULL" is
         // accepted as a string.
         e.Answer(std::string(kSaveRelationsQuery), Table{{"{a,NULL}", "{o}"}});
       },
       "failed to scan comment to markers relations: sql: Scan error on column index 0"},
      {"commit fails",
       [&](FakeExecutor& e, ObservedDatabase&) {
         // A server error on COMMIT is passed on without prefix; a lost connection gets
         // "committing: ".
         e.FailCommit(Error("ERROR: current transaction is aborted"));
       },
       "ERROR: current transaction is aborted"},
      {"commit loses the connection",
       [&](FakeExecutor& e, ObservedDatabase&) { e.FailCommit(lost); },
       "committing: server closed the connection unexpectedly"},
      {"comment query fails",
       [&](FakeExecutor& e, ObservedDatabase&) {
         e.Answer(std::string(kSaveCommentsQuery), Fail(server));
       },
       "failed to query comments: ERROR: permission denied for table comments (SQLSTATE 42501)"},
      {"comment query loses the connection",
       [&](FakeExecutor& e, ObservedDatabase&) {
         e.Answer(std::string(kSaveCommentsQuery), Fail(lost));
       },
       "reading comments: failed to query comments: server closed the connection unexpectedly"},
      {"relation query fails",
       [&](FakeExecutor& e, ObservedDatabase&) {
         e.Answer(std::string(kSaveRelationsQuery), Fail(server));
       },
       "failed to query comment-marker relations: ERROR: permission denied for table comments "
       "(SQLSTATE 42501)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh executor and database per case, so Commits() and Rollbacks() count only this case.
    FakeExecutor exec;
    exec.Answer(std::string(kSaveReviewsQuery), Table{});
    exec.Answer(std::string(kSaveCommentsQuery), Table{});
    exec.Answer(std::string(kSaveRelationsQuery), Table{});
    FakeDatabase db(&exec);
    ObservedDatabase observed(&db);
    c.arrange(exec, observed);
    // Each case starts without a folder, so the checks below see only what this run wrote.
    std::filesystem::remove_all(folder_);
    const Result<void> saved =
        NewMigrator(Context::Background(), {WithDatabase(&observed), WithEnv(MapEnv({}))})
            .Save(Context::Background(), folder_);
    // The folder tells a restore whether the save finished.
    {
      Result<std::unique_ptr<Store>> store = Store::Open(folder_, {.create_if_missing = false});
      ASSERT_TRUE(store) << store.error().Message();
      // The started key is written even when the save then fails; the complete key appears only on
      // success.
      EXPECT_TRUE((*store)->Get(kSaveStartedKey));
      EXPECT_EQ(bool((*store)->Get(kSaveCompleteKey)), c.error == nullptr);
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(saved) << saved.error().Message();
      EXPECT_EQ(exec.Commits(), 1);
      continue;
    }
    ASSERT_FALSE(saved);
    // The message must start with the expected text.
    EXPECT_EQ(saved.error().Message().rfind(c.error, 0), 0u) << saved.error().Message();
    EXPECT_EQ(exec.Commits(), 0);
    // A failed COMMIT ends the transaction by itself; anything earlier is
    // rolled back.
    EXPECT_EQ(exec.Rollbacks(), std::string_view(c.name).starts_with("commit ") ? 0 : 1);
  }
}

// The store batch is committed before the transaction: after a failed
// commit the folder holds what was read, and a re-run needs force.
TEST_F(SaveTest, FailedCommitLeavesTheStoredEntries) {
  exec_.Answer(std::string(kSaveReviewsQuery),
               Table{ReviewRow("occ-1", "1", "Confirmed", "2024-03-01 00:00:00+00")});
  // The rows are read and stored, and only the COMMIT fails.
  exec_.FailCommit(Error("connection lost"));
  ASSERT_FALSE(Save());
  EXPECT_TRUE(OpenStore()->Get("\x01/occ-1"));
  FakeExecutor healthy;
  healthy.Answer(std::string(kSaveReviewsQuery), Table{});
  healthy.Answer(std::string(kSaveCommentsQuery), Table{});
  healthy.Answer(std::string(kSaveRelationsQuery), Table{});
  FakeDatabase db(&healthy);
  auto rerun = [&](bool force) {
    return NewMigrator(Context::Background(),
                       {WithOverwrite(force), WithDatabase(&db), WithEnv(MapEnv({}))})
        .Save(Context::Background(), folder_);
  };
  // The folder now holds a store, so a plain save refuses it, as "new over store" in the open
  // modes does.
  EXPECT_FALSE(rerun(false));
  // The forced run gets empty tables and replaces the store, so the earlier review is gone.
  EXPECT_TRUE(rerun(true));
  // The forced run found no review: none of the failed run's is left.
  EXPECT_TRUE(IsKvNotFound(OpenStore()->Get("\x01/occ-1").error()));
  EXPECT_TRUE(OpenStore()->Get(kSaveCompleteKey));
}

// A forced save keeps no entry of the store it replaces, marks included; a
// merge save keeps the stored comments and nothing of the stored reviews
// and relations it does not rewrite goes.
TEST_F(SaveTest, ForceStartsFromAnEmptyStore) {
  exec_.Answer(std::string(kSaveReviewsQuery),
               Table{ReviewRow("gone", "1", "Confirmed", "2024-03-01 00:00:00+00"),
                     ReviewRow("kept", "2", "Confirmed", "2024-03-01 00:00:00+00")});
  exec_.Answer(std::string(kSaveCommentsQuery), Table{CommentRow("c-gone", "t", "gone")});
  exec_.Answer(std::string(kSaveRelationsQuery), Table{{"{c-gone}", "{gone}"}});
  ASSERT_TRUE(Save());
  // A mark such as a restore writes for occurrence "gone", added after the first save so only the
  // second one can remove it.
  const std::string mark = MarkKey("gone", "some-uuid");
  ASSERT_TRUE(OpenStore()->Put(mark, "\x01", Durability::kSynced));

  exec_.Answer(std::string(kSaveReviewsQuery),
               Table{ReviewRow("kept", "3", "Confirmed", "2024-03-02 00:00:00+00")});
  exec_.Answer(std::string(kSaveCommentsQuery), Table{});
  // A relation for kept with a null comment array, which is stored as JSON null.
  exec_.Answer(std::string(kSaveRelationsQuery), Table{{std::nullopt, "{kept}"}});
  struct Case {
    const char* name;
    bool force, merge;
    std::vector<std::string> present, absent;
  };
  // The merge case runs first. The force case then runs over its result and must remove everything
  // left from the first save, the mark included.
  const std::vector<Case> cases = {
      {"merge",
       false,
       true,
       {"\x03/c-gone", "\x01/gone", "\x07/gone", mark, "\x01/kept", "\x07/kept"},
       {}},
      {"force",
       true,
       false,
       {"\x01/kept", "\x07/kept"},
       {"\x03/c-gone", "\x01/gone", "\x07/gone", mark}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Save(c.force, c.merge));
    std::unique_ptr<Store> store = OpenStore();
    for (const std::string& key : c.present) EXPECT_TRUE(store->Get(key)) << key;
    for (const std::string& key : c.absent)
      EXPECT_TRUE(IsKvNotFound(store->Get(key).error())) << key;
    // In both modes the review of "kept" is rewritten to id 3 from the second set of answers.
    EXPECT_EQ(UnpackReview(*store->Get("\x01/kept"))->id, 3);
    EXPECT_TRUE(store->Get(kSaveStartedKey));
    EXPECT_TRUE(store->Get(kSaveCompleteKey));
  }
}

// A folder of other files gets no store mixed into it: the save stops
// before its transaction and leaves the folder as it was. merge refuses it
// as any folder without a store.
TEST_F(SaveTest, RefusesAFolderOfOtherFiles) {
  std::filesystem::create_directories(folder_ + "/sub");
  std::ofstream(folder_ + "/notes.txt") << "mine";
  // Lists every path under the folder with its file size or "dir", sorted, so any added, removed
  // or resized file shows up.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder_))
      names.push_back(e.path().string() + ":" +
                      (e.is_regular_file() ? std::to_string(e.file_size()) : "dir"));
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  struct Case {
    const char* name;
    bool force, merge;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"new", false, false, "folder " + folder_ + " is not empty and holds no review store"},
      {"force", true, false, "folder " + folder_ + " is not empty and holds no review store"},
      {"merge", false, true,
       "cannot open DB: Invalid argument: " + folder_ +
           "/CURRENT: does not exist (create_if_missing is false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> saved = Save(c.force, c.merge);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), c.error);
    EXPECT_EQ(listing(), before);
  }
  // No case began a transaction: the folder check comes before the database is touched.
  EXPECT_TRUE(db_.Begins().empty());

  // An empty folder is saved into. A store with files of its user beside
  // it is not replaced by a forced or a merge save, which would take them
  // away with the earlier store; they stay, and so does the store.
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directory(folder_);
  // An existing but empty folder is accepted by a plain save.
  ASSERT_TRUE(Save());
  std::ofstream(folder_ + "/notes.txt") << "mine";
  const std::vector<std::string> saved = listing();
  const size_t begins = db_.Begins().size();
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "force");
    // !merge makes the first pass force-only and the second merge-only.
    const Result<void> replaced = Save(!merge, merge);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().Message(),
              "folder " + folder_ +
                  " holds \"notes.txt\", which the store did not make: move it out of the folder");
    EXPECT_EQ(listing(), saved);
  }
  // Neither refused run began a transaction.
  EXPECT_EQ(db_.Begins().size(), begins);
}

TEST_F(SaveTest, ConnectionIsMadeOnceAndItsErrorPassedOn) {
  int connects = 0;
  std::string url;
  Migrator m =
      NewMigrator(Context::Background(),
                  {WithPG("postgresql://h/db"),
                   WithConnector([&](const Context&,
                                     std::string_view u) -> Result<std::unique_ptr<sql::Database>> {
                     ++connects;
                     url = u;
                     return Fail(Error("failed to connect: refused"));
                   }),
                   WithEnv(MapEnv({}))});
  const Result<void> saved = m.Save(Context::Background(), folder_);
  ASSERT_FALSE(saved);
  // The connector's error comes back unchanged, with no prefix added.
  EXPECT_EQ(saved.error().Message(), "failed to connect: refused");
  EXPECT_EQ(url, "postgresql://h/db");
  EXPECT_EQ(connects, 1);
  // The connection comes before the folder is made, so a failed connection leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

// "true" in any case turns the save into a no-op that touches nothing.
TEST_F(SaveTest, NoReviewSaveVariable) {
  struct Case {
    const char* value;
    bool runs;
  };
  // Only "true" in any letter case turns the save off; "1", "yes" and the empty value still run
  // it.
  for (const Case& c : {Case{"TrUe", false}, Case{"True", false}, Case{"true", false},
                        Case{"1", true}, Case{"yes", true}, Case{"", true}}) {
    SCOPED_TRACE(c.value);
    std::filesystem::remove_all(folder_);
    // exec_ is shared by all cases, so each one compares against the call count from before its
    // own run.
    const size_t calls = exec_.Calls().size();
    ASSERT_TRUE(Make(false, false, {{"TROVIR_NO_REVIEW_SAVE", c.value}})
                    .Save(Context::Background(), folder_));
    // A run that goes ahead creates the folder; a disabled one leaves it missing and makes no
    // database call.
    EXPECT_EQ(std::filesystem::exists(folder_), c.runs);
    EXPECT_EQ(exec_.Calls().size() > calls, c.runs);
  }
}

}  // namespace
}  // namespace rv::migrate
