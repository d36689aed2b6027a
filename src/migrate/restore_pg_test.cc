// RestoreMissing against a real PostgreSQL on the fixture schema: the
// round trip around a simulated database migration, its marks, failures
// part way through a restore, and restores running side by side.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "migrate/migrator.h"
#include "migrate/records.h"
#include "migrate/store.h"
#include "support/captured_log.h"
#include "support/migrate/observed_database.h"
#include "support/migrate/pg_scripts.h"
#include "support/migrate/restore_pg_fixture.h"
#include "support/migrate/scoped_limits.h"
#include "support/migrate/statements.h"
#include "support/migrate/store_entries.h"

namespace rv::migrate::testing {
namespace {

using test_support::LogMessages;

TEST_F(RestorePgTest, RoundTripRestoresWhatTheMigrationLostOnce) {
  AddSnapshot("s1", kContainer1);
  AddSnapshot("s2", kContainer1);
  AddSnapshot("s3", kContainer2);
  // Group inv-1 in container 1, two occurrences, two active reviews.
  AddOccurrence("occ-1", "s1", "inv-1");
  AddOccurrence("occ-2", "s2", "inv-1");
  AddReview({.group_ref = "inv-1", .create_ts = "2024-03-01T00:00:00Z", .created_from = "old"});
  AddReview({.group_ref = "inv-1",
             .create_ts = "2024-03-02T10:00:00.5Z",
             .status = "False Positive",
             .created_from = "newest",
             .severity = "Minor",
             .action = "Fix",
             .created_by = "carol",
             .cr_by_id = "u-9"});
  AddComment({.id = "k1", .ref = "occ-1", .text = "one", .create_ts = "2024-03-05T01:02:03.25Z"});
  AddComment({.id = "k2", .ref = "occ-1", .text = "two"});
  AddComment({.id = "k3", .ref = "occ-2", .text = "three", .created_by = std::nullopt});
  // Group inv-2, whose invariant the migration renames.
  AddOccurrence("occ-3", "s1", "inv-2");
  AddReview({.group_ref = "inv-2", .created_from = "g2"});
  AddComment({.id = "k4", .ref = "occ-3", .text = "four", .update_ts = "2024-04-01T00:00:00Z"});
  // Group inv-1 in container 2, whose snapshot the migration moves.
  AddOccurrence("occ-4", "s3", "inv-1");
  AddReview({.group_ref = "inv-1", .container = kContainer2, .created_from = "g3"});
  // Only an inactive review: nothing stored, nothing restored.
  AddOccurrence("occ-5", "s1", "inv-5");
  AddReview({.group_ref = "inv-5", .is_active = false, .created_from = "inactive"});
  // Untouched by the migration.
  AddOccurrence("occ-6", "s1", "inv-6");
  AddReview({.group_ref = "inv-6", .created_from = "g6"});
  AddComment({.id = "k6", .ref = "occ-6", .text = "six"});
  ASSERT_TRUE(Save());

  Exec(
      Format("UPDATE group_review SET is_active = false WHERE group_ref = 'inv-1' AND "
             "container = '%s'",
             kContainer1));
  Exec("DELETE FROM group_review WHERE group_ref = 'inv-2'");
  Exec("UPDATE marker_occurrences SET invariant = 'inv-2-new' WHERE id = 'occ-3'");
  Exec(Format("UPDATE snapshots SET container = '%s' WHERE id = 's3'", kContainer3));
  Exec("DELETE FROM comments WHERE id IN ('k1', 'k3', 'k4')");

  const Result<void> restored = Restore();
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(Messages().back(), "Restored 3 reviews and 3 comments");
  // The current invariant and container, the stored review's data.
  EXPECT_EQ(Select("SELECT group_ref, container::text, created_from, status, severity, action, "
                   "created_by, cr_by_id, create_ts::text FROM group_review WHERE is_active "
                   "ORDER BY group_ref, container::text"),
            (std::vector<Cells>{
                {"inv-1", kContainer1, "newest", "False Positive", "Minor", "Fix", "carol", "u-9",
                 "2024-03-02 10:00:00.5+00"},
                {"inv-1", kContainer2, "g3", "Confirmed", "Major", std::nullopt, "ann", "u-1",
                 "2024-03-01 00:00:00+00"},
                {"inv-1", kContainer3, "g3", "Confirmed", "Major", std::nullopt, "ann", "u-1",
                 "2024-03-01 00:00:00+00"},
                {"inv-2-new", kContainer1, "g2", "Confirmed", "Major", std::nullopt, "ann", "u-1",
                 "2024-03-01 00:00:00+00"},
                {"inv-6", kContainer1, "g6", "Confirmed", "Major", std::nullopt, "ann", "u-1",
                 "2024-03-01 00:00:00+00"},
            }));
  EXPECT_EQ(One("SELECT count(*) FROM group_review"), "8");

  // Each lost comment once, under its stored identifier, on an occurrence
  // of its group; update_ts is not restored.
  EXPECT_EQ(One("SELECT count(*) FROM comments"), "5");
  struct Lost {
    std::string id;
    std::set<std::string> refs;
    Cells row;  // comment, create_ts, update_ts, created_by, cr_by_id
  };
  const Lost lost[] = {
      {"k1", {"occ-1", "occ-2"}, {"one", "2024-03-05 01:02:03.25+00", std::nullopt, "bob", "u-2"}},
      {"k3",
       {"occ-1", "occ-2"},
       {"three", "2024-03-01 10:20:30.5+00", std::nullopt, std::nullopt, "u-2"}},
      {"k4", {"occ-3"}, {"four", "2024-03-01 10:20:30.5+00", std::nullopt, "bob", "u-2"}},
  };
  for (const Lost& l : lost) {
    SCOPED_TRACE(l.id);
    const std::string uuid = StoredComment(l.id)->id;
    const std::vector<Cells> rows =
        Select(Format("SELECT ref, comment, create_ts::text, update_ts::text, created_by, "
                      "cr_by_id FROM comments WHERE id = '%s'",
                      uuid));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(l.refs.contains(*rows[0][0])) << *rows[0][0];
    EXPECT_EQ(Cells(rows[0].begin() + 1, rows[0].end()), l.row);
  }

  // A second run finds nothing missing.
  ExpectNothingMissing();

  // A restored comment deleted since stays deleted.
  Exec(Format("DELETE FROM comments WHERE id = '%s'", StoredComment("k1")->id));
  ExpectNothingMissing();
}

// A review deactivated between two saves: the forced second save keeps
// nothing of the first, so the restore does not bring the review back,
// while the group still active is left alone.
TEST_F(RestorePgTest, ForcedSaveForgetsWhatTheDatabaseNoLongerHolds) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("occ-off", "s1", "inv-off");
  AddOccurrence("occ-on", "s1", "inv-on");
  AddReview({.group_ref = "inv-off", .created_from = "switched off"});
  AddReview({.group_ref = "inv-on", .created_from = "kept on"});
  ASSERT_TRUE(Save());
  Exec("UPDATE group_review SET is_active = false WHERE group_ref = 'inv-off'");
  ASSERT_TRUE(Save(true));
  EXPECT_EQ(StoredIds(ReviewStoreKind::kStoredReview), std::vector<std::string>{"occ-on"});

  const std::vector<Cells> before = Written();
  const Result<void> restored = Restore();
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(Messages().back(), "Restored 0 reviews and 0 comments");
  EXPECT_EQ(Written(), before);
  EXPECT_EQ(One("SELECT string_agg(group_ref, ',') FROM group_review WHERE is_active"), "inv-on");
}

// A finished save leaves nothing only in the folder's log: without its log
// files the folder restores everything.
TEST_F(RestorePgTest, FinishedSaveNeedsNoLog) {
  SeedBulk(3000);
  ASSERT_TRUE(Save());
  size_t logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    if (entry.path().extension() != ".log") continue;
    std::filesystem::remove(entry.path());
    ++logs;
  }
  ASSERT_GT(logs, 0u);
  LoseEverything();
  const Result<void> restored = Restore();
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(Messages().back(), "Restored 3000 reviews and 3000 comments");
  ExpectActiveReviewsPerGroup(3000);
}

// Through a store the caller holds, under a key prefix: the save and the
// restore touch only prefixed keys, never make the folder and leave the
// store open; a restore with clean-up then removes the prefix's keys.
TEST_F(RestorePgTest, PrefixedRunsOnAGivenStoreTouchOnlyPrefixedKeys) {
  SeedBulk(3);
  std::unique_ptr<Store> store = *Store::Open(dir_.Path("shared"), {});
  for (const std::string& key : {StoreKey(ReviewStoreKind::kStoredReview, "occ-00001"),
                                 std::string("other/\x01/occ-00001"), std::string("tenanu")})
    ASSERT_TRUE(store->Put(key, "other use", Durability::kBuffered));
  const std::map<std::string, std::string> outside = StoreEntries(*store, "tenant/");
  const KeySpace keys("tenant");
  auto count = [&](ReviewStoreKind kind) {
    const KeyRange range = keys.Range(kind);
    size_t n = 0;
    // The marks' database is no mark.
    EXPECT_TRUE(store->ForEachKey(range.begin, range.end, [&](std::string_view key) {
      n += key != keys.Prefixed(kMarksDatabaseKey);
    }));
    return n;
  };
  auto make = [&](bool cleanup) {
    return NewMigrator(ctx_, {WithDatabase(&db()), WithStore(store.get()), WithKeyPrefix("tenant"),
                              WithCleanup(cleanup), WithEnv(MapEnv({}))});
  };

  const Result<void> saved = make(false).Save(ctx_, folder_);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_FALSE(std::filesystem::exists(folder_));
  EXPECT_EQ(StoreEntries(*store, "tenant/"), outside);
  for (ReviewStoreKind kind : {ReviewStoreKind::kStoredReview, ReviewStoreKind::kStoredComment,
                               ReviewStoreKind::kRelation})
    EXPECT_EQ(count(kind), 3u) << static_cast<int>(kind);
  EXPECT_EQ(store->Get(keys.Prefixed(kSaveCompleteKey)).value_or(""), "\x01");

  LoseEverything();
  const Result<void> restored = make(false).RestoreMissing(ctx_, folder_);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(Messages().back(), "Restored 3 reviews and 3 comments");
  ExpectActiveReviewsPerGroup(3);
  EXPECT_EQ(One("SELECT count(*) FROM comments"), "3");
  EXPECT_EQ(count(ReviewStoreKind::kRestoredMark), 3u);
  EXPECT_EQ(StoreEntries(*store, "tenant/"), outside);

  const Result<void> cleaned = make(true).RestoreMissing(ctx_, folder_);
  ASSERT_TRUE(cleaned) << cleaned.error().Message();
  EXPECT_EQ(Messages().back(), "Restored 0 reviews and 0 comments");
  EXPECT_EQ(StoreEntries(*store), outside);
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

// More statements than one batch holds, for reviews and comments, sent
// through the transaction while the comment relations still stream.
TEST_F(RestorePgTest, LargeRestoreSendsSeveralBatches) {
  SeedBulk(5000);
  ASSERT_TRUE(Save());
  LoseEverything();
  ObservedDatabase observed(&db());
  const Result<void> restored = NewMigrator(ctx_, {WithDatabase(&observed), WithEnv(MapEnv({}))})
                                    .RestoreMissing(ctx_, folder_);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(observed.BatchSizes(), (std::vector<size_t>{4096, 904, 4096, 904}));
  EXPECT_EQ(Messages().back(), "Restored 5000 reviews and 5000 comments");
  ExpectActiveReviewsPerGroup(5000);
  EXPECT_EQ(One("SELECT count(*) FROM comments c JOIN marker_occurrences o ON o.id = c.ref AND "
                "c.comment = 'text ' || substr(o.invariant, 5)"),
            "5000");
  EXPECT_EQ(StoredIds(ReviewStoreKind::kRestoredMark).size(), 5000u);

  ExpectNothingMissing();
}

// A query whose rows break off part way fails the save with that query's
// row-read error, and leaves a folder that a restore refuses before it
// asks anything of the database, also once the folder's log is gone.
TEST_F(RestorePgTest, SaveRowReadFailures) {
  SeedBulk(5000);
  Script(kBreakers);
  ScriptOnExit drop(database_.url, "DROP FUNCTION rv_fail_at; DROP FUNCTION rv_quit_at");
  struct Case {
    std::string breaker;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {"rv_fail_at", "cannot scan comment: ERROR:  row c-03000 is broken"},
      {"rv_quit_at", "reading comments: cannot scan comment: FATAL:  terminating connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.breaker);
    std::filesystem::remove_all(folder_);
    {
      Script(BreakTable("comments", c.breaker, "c-03000"));
      ScriptOnExit mend(database_.url, MendTable("comments"));
      const Result<void> saved = Save();
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Message().rfind(c.error, 0), 0u) << saved.error().Message();
      EXPECT_EQ(Messages().back(), "Storing comments");
    }
    // A copy without the log, made before any open replays the log into a
    // table file.
    const std::string without_log = dir_.Path("without-log");
    std::filesystem::remove_all(without_log);
    std::filesystem::copy(folder_, without_log);
    for (const auto& entry : std::filesystem::directory_iterator(without_log))
      if (entry.path().extension() == ".log") std::filesystem::remove(entry.path());

    const std::vector<Cells> before = Written();
    for (const std::string& folder : {folder_, without_log}) {
      SCOPED_TRACE(folder);
      ObservedDatabase observed(&db());
      const Result<void> restored =
          NewMigrator(ctx_, {WithDatabase(&observed), WithEnv(MapEnv({}))})
              .RestoreMissing(ctx_, folder);
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().Message(),
                "store " + folder + " is incomplete: the save that wrote it did not finish");
      EXPECT_TRUE(observed.Sent().empty());
      EXPECT_EQ(Written(), before);
    }
    // What the restore would otherwise have restored.
    EXPECT_EQ(StoredIds(ReviewStoreKind::kStoredReview).size(), 5000u);
  }
}

// A restore whose query breaks off part way, before or after statements
// went to the database: that query's row-read error, the database as it
// was, and no marks; once mended, a restore restores everything once.
TEST_F(RestorePgTest, RestoreRowReadFailuresLeaveTheDatabaseUnchanged) {
  SeedBulk(5000);
  ASSERT_TRUE(Save());
  LoseEverything();
  Script(kBreakers);
  ScriptOnExit drop(database_.url, "DROP FUNCTION rv_fail_at; DROP FUNCTION rv_quit_at");
  struct Case {
    std::string table, breaker, at;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {"marker_occurrences", "rv_fail_at", "occ-03000",
       "failed to scan group review: ERROR:  row occ-03000 is broken"},
      {"marker_occurrences", "rv_quit_at", "occ-03000",
       "reading reviews: failed to scan group review: FATAL:  terminating connection"},
      // A comments view takes no inserts: the first full batch of comment
      // inserts fails at its first insert, after every review insert was
      // sent and confirmed.
      {"comments", "rv_fail_at", "c-03000",
       "failed to insert comment \"c-00001\" for occurrence \"occ-00001\": ERROR:  cannot "
       "insert into column \"id\" of view \"comments\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + " " + c.breaker);
    (void)RestoreFailsChangingNothing(BreakTable(c.table, c.breaker, c.at), MendTable(c.table),
                                      c.error);
  }
  ASSERT_TRUE(Restore());
  EXPECT_EQ(Messages().back(), "Restored 5000 reviews and 5000 comments");
  ExpectActiveReviewsPerGroup(5000);
}

// A relation naming a comment the folder does not hold ends the restore
// after more than a batch of inserts was sent and confirmed: nothing of it
// stays in the database and no mark is written, so a restore from a mended
// folder restores everything once.
TEST_F(RestorePgTest, MissingStoredCommentRollsEverythingBack) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("occ", "s1", "inv");
  AddReview({.group_ref = "inv"});
  Script(
      "INSERT INTO comments (id, ref, comment, create_ts) SELECT 'c-' || g, 'occ', 't', now() "
      "FROM generate_series(1, 5000) g");
  ASSERT_TRUE(Save());
  LoseEverything();
  const std::string key = StoreKey(ReviewStoreKind::kRelation, "occ");
  std::vector<std::string> ids = *ReadRelation(*OpenStore()->Get(key));
  ASSERT_EQ(ids.size(), 5000u);
  ids.push_back("absent");
  ASSERT_TRUE(OpenStore()->Put(key, RelationJson(ids), Durability::kSynced));

  ObservedDatabase observed(&db());
  const Result<void> restored = NewMigrator(ctx_, {WithDatabase(&observed), WithEnv(MapEnv({}))})
                                    .RestoreMissing(ctx_, folder_);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message().rfind("failed to get comment by id: NotFound", 0), 0u)
      << restored.error().Message();
  EXPECT_TRUE(restored.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(observed.BatchSizes(), (std::vector<size_t>{1, 4096}));
  EXPECT_TRUE(Written().empty());
  EXPECT_TRUE(StoredIds(ReviewStoreKind::kRestoredMark).empty());

  ids.pop_back();
  ASSERT_TRUE(OpenStore()->Put(key, RelationJson(ids), Durability::kSynced));
  ASSERT_TRUE(Restore());
  EXPECT_EQ(Messages().back(), "Restored 1 reviews and 5000 comments");
  EXPECT_EQ(One("SELECT count(*) FROM comments WHERE ref = 'occ'"), "5000");
  ExpectActiveReviewsPerGroup(1);
  ASSERT_TRUE(Restore());
  EXPECT_EQ(Messages().back(), "Restored 0 reviews and 0 comments");
}

// The restore compares the containers as uuid: a text snapshots.container
// fails its review query.
TEST_F(RestorePgTest, TextContainerFailsTheReviewQuery) {
  Script("ALTER TABLE snapshots ALTER COLUMN container TYPE text");
  ScriptOnExit back(database_.url,
                    "ALTER TABLE snapshots ALTER COLUMN container TYPE uuid USING container::uuid");
  AddSnapshot("s1", kContainer1);
  AddOccurrence("occ", "s1", "inv");
  AddReview({.group_ref = "inv"});
  ASSERT_TRUE(Save());
  Exec("DELETE FROM group_review");
  const Result<void> restored = Restore();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message().rfind(
                "failed to query active reviews: ERROR:  operator does not exist: uuid = text", 0),
            0u)
      << restored.error().Message();
  EXPECT_TRUE(Written().empty());
}

// A restore insert the database refuses (a foreign key, a NOT NULL column)
// fails the restore naming the review's occurrence or the stored comment;
// nothing of the restore stays and no mark is written.
TEST_F(RestorePgTest, RefusedInsertNamesItsRowAndChangesNothing) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("occ-1", "s1", "inv-1");
  AddReview({.group_ref = "inv-1", .cr_by_id = "u-1"});
  AddComment({.id = "k1", .ref = "occ-1", .cr_by_id = "u-2"});
  ASSERT_TRUE(Save());
  LoseEverything();
  struct Case {
    std::string name;
    std::string script, undo;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {"review's creator gone", "DELETE FROM users WHERE id = 'u-1'",
       "INSERT INTO users (id, login, password, create_ts) VALUES ('u-1', 'ann', 'x', now())",
       "failed to send update: failed to insert review for occurrence \"occ-1\": ERROR:  insert "
       "or update on table \"group_review\" violates foreign key constraint"},
      {"comment's creator gone", "DELETE FROM users WHERE id = 'u-2'",
       "INSERT INTO users (id, login, password, create_ts) VALUES ('u-2', 'bob', 'x', now())",
       "failed to send update: failed to insert comment \"k1\" for occurrence \"occ-1\": ERROR:  "
       "insert or update on table \"comments\" violates foreign key constraint"},
      {"column without a value", "ALTER TABLE comments ADD COLUMN rv_extra text NOT NULL",
       "ALTER TABLE comments DROP COLUMN rv_extra",
       "failed to send update: failed to insert comment \"k1\" for occurrence \"occ-1\": ERROR:  "
       "null value in column \"rv_extra\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RestoreFailsChangingNothing(c.script, c.undo, c.error);
  }
  ASSERT_TRUE(Restore());
  EXPECT_EQ(Messages().back(), "Restored 1 reviews and 1 comments");
}

// A server process ended while the restore writes: the error names the
// step that was running, and nothing of the restore stays.
TEST_F(RestorePgTest, EndedServerProcessNamesTheStep) {
  SeedBulk(5000);
  ASSERT_TRUE(Save());
  LoseEverything();
  // Each case's trigger ends its own server process: at one row of an
  // insert batch, or, deferred, at the commit.
  struct Case {
    std::string name;
    std::string trigger, drop;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {"inserting reviews",
       "CREATE FUNCTION rv_quit_review() RETURNS trigger AS $$ BEGIN IF NEW.group_ref = "
       "'inv-3000' THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END "
       "$$ LANGUAGE plpgsql; CREATE TRIGGER rv_quit BEFORE INSERT ON group_review FOR EACH ROW "
       "EXECUTE FUNCTION rv_quit_review()",
       "DROP FUNCTION rv_quit_review CASCADE", "inserting reviews: "},
      {"inserting comments",
       "CREATE FUNCTION rv_quit_comment() RETURNS trigger AS $$ BEGIN IF NEW.ref = 'occ-03000' "
       "THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END $$ "
       "LANGUAGE plpgsql; CREATE TRIGGER rv_quit BEFORE INSERT ON comments FOR EACH ROW EXECUTE "
       "FUNCTION rv_quit_comment()",
       "DROP FUNCTION rv_quit_comment CASCADE", "inserting comments: "},
      {"committing",
       "CREATE FUNCTION rv_quit_commit() RETURNS trigger AS $$ BEGIN PERFORM "
       "pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$ LANGUAGE plpgsql; CREATE "
       "CONSTRAINT TRIGGER rv_quit AFTER INSERT ON comments DEFERRABLE INITIALLY DEFERRED FOR "
       "EACH ROW EXECUTE FUNCTION rv_quit_commit()",
       "DROP FUNCTION rv_quit_commit CASCADE", "committing: failed to commit transaction: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> restored = RestoreFailsChangingNothing(c.trigger, c.drop, c.error);
    if (!restored) {
      EXPECT_TRUE(restored.error().Is(ErrorKind::kConnectionLost));
    }
  }
  ASSERT_TRUE(Restore());
  EXPECT_EQ(Messages().back(), "Restored 5000 reviews and 5000 comments");
}

// The progress lines of a save and a restore, at info level: with no
// interval one per row read and one as each phase ends, with a clock of 4 s
// steps against a 10 s interval one at every third reading, and none while
// the clock stands still. The other lines stay as they are.
TEST_F(RestorePgTest, LongPhasesLogHowFarTheyAre) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  SeedBulk(4);
  auto stepping = [] {
    auto now = std::make_shared<Clock::time_point>();
    return ProgressClock([now] { return *now += 4s; });
  };
  auto frozen = [] { return ProgressClock([] { return Clock::time_point(); }); };
  auto real = [] { return ProgressClock([] { return Clock::now(); }); };
  auto run = [](const std::string& format, int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i <= to; ++i) lines.push_back(Format(format, i));
    return lines;
  };
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    std::string name;
    Clock::duration interval;
    std::function<ProgressClock()> clock;
    std::vector<std::string> save, restore;
  };
  const Case cases[] = {
      {"no interval", 0s, real,
       join({run("Saving: %d reviews and 0 comments so far", 0, 4),
             run("Saving: 4 reviews and %d comments so far", 0, 4),
             run("Saving: %d comment-marker relations so far", 0, 4)}),
       join({run("Restoring: %d occurrences read so far", 0, 4),
             run("Restoring: %d of 4 groups", 0, 3),
             run("Restoring: comments of %d groups read, 0 comments inserted so far", 0, 4)})},
      {"4 s steps",
       10s,
       stepping,
       {"Saving: 2 reviews and 0 comments so far", "Saving: 4 reviews and 2 comments so far",
        "Saving: 2 comment-marker relations so far"},
       {"Restoring: 2 occurrences read so far", "Restoring: 2 of 4 groups",
        "Restoring: comments of 2 groups read, 0 comments inserted so far"}},
      {"clock standing still", 1ns, frozen, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case saves the rows the one before restored.
    std::filesystem::remove_all(folder_);
    const std::vector<std::string> steps[] = {c.save, c.restore};
    for (int i = 0; i < 2; ++i) {
      test_support::CapturedLog log;
      Migrator m = NewMigrator(
          ctx_, {WithDatabase(&db()), WithEnv(MapEnv({})), WithProgress(c.interval, c.clock())});
      const Result<void> done = i == 0 ? m.Save(ctx_, folder_) : m.RestoreMissing(ctx_, folder_);
      ASSERT_TRUE(done) << done.error().Message();
      // Entries are "time\tlevel\tmessage".
      std::vector<std::string> progress, others;
      const std::vector<std::string> messages = LogMessages(log.Text());
      const std::string text = log.Text();
      size_t start = 0;
      for (const std::string& message : messages) {
        const std::string_view entry(text.data() + start, text.find('\n', start) - start);
        start += entry.size() + 1;
        if (!message.starts_with("Saving: ") && !message.starts_with("Restoring: ")) {
          others.push_back(message);
          continue;
        }
        progress.push_back(message);
        EXPECT_TRUE(entry.ends_with("\tinfo\t" + message)) << entry;
      }
      EXPECT_EQ(progress, steps[i]);
      EXPECT_EQ(others.back(), i == 0 ? "Storing review information is completed"
                                      : "Restored 4 reviews and 4 comments");
      if (i == 0) LoseEverything();
    }
  }
}

// A run that ended between its commit and its marks write left no marks:
// the next run finds the restored comments in the database and marks them,
// so that a comment deleted after that stays deleted.
TEST_F(RestorePgTest, MarksMissedAfterACommitAreWrittenByTheNextRun) {
  SeedBulk(3);
  ASSERT_TRUE(Save());
  LoseEverything();
  ASSERT_TRUE(Restore());
  ASSERT_EQ(StoredIds(ReviewStoreKind::kRestoredMark).size(), 3u);
  {
    const KeyRange marks = KindRange(ReviewStoreKind::kRestoredMark);
    ASSERT_TRUE(OpenStore()->DeleteRange(marks.begin, marks.end));
  }
  ASSERT_TRUE(StoredIds(ReviewStoreKind::kRestoredMark).empty());

  ExpectNothingMissing();
  EXPECT_EQ(StoredIds(ReviewStoreKind::kRestoredMark).size(), 3u);

  Exec(Format("DELETE FROM comments WHERE id = '%s'", StoredComment("c-00002")->id));
  ExpectNothingMissing();
}

// A marks write that fails after the commit says that the restore's
// changes are in the database; the next run writes the marks.
TEST_F(RestorePgTest, FailedMarksWriteSaysTheChangesWereCommitted) {
  SeedBulk(5000);
  ASSERT_TRUE(Save());
  LoseEverything();
  // An opening moves what the save left in the store's log to a table file.
  ASSERT_NE(OpenStore(), nullptr);
  Result<void> restored;
  {
    // Room for what opening the store writes, not for 5000 marks.
    FileSizeLimit limit(64 * 1024);
    restored = Restore();
  }
  ASSERT_FALSE(restored);
  ExpectMarksNotWritten(restored, "");
  ExpectActiveReviewsPerGroup(5000);
  EXPECT_EQ(One("SELECT count(*) FROM comments"), "5000");
  EXPECT_TRUE(StoredIds(ReviewStoreKind::kRestoredMark).empty());

  ExpectNothingMissing();
  EXPECT_EQ(StoredIds(ReviewStoreKind::kRestoredMark).size(), 5000u);
}

// A restore into a database that lacks comments this folder restored
// elsewhere says how many it left out.
TEST_F(RestorePgTest, CommentsLeftOutForTheirMarksAreCounted) {
  SeedBulk(4);
  ASSERT_TRUE(Save());
  LoseEverything();
  ASSERT_TRUE(Restore());
  LoseEverything();
  ASSERT_TRUE(Restore());
  const std::vector<std::string> messages = Messages();
  EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
            (std::vector<std::string>{"4 comments skipped: restored earlier from this folder",
                                      "Restored 4 reviews and 0 comments"}));
  EXPECT_EQ(One("SELECT count(*) FROM comments"), "0");
}

// Two restores from two copies of one folder, started together: the second
// waits for the first and finds nothing missing.
TEST_F(RestorePgTest, ConcurrentRestoresRestoreOnce) {
  SeedBulk(3000);
  ASSERT_TRUE(Save());
  LoseEverything();
  const std::string copy = dir_.Path("copy");
  std::filesystem::copy(folder_, copy, std::filesystem::copy_options::recursive);

  std::latch start(2);
  auto run = [&](const std::string& folder) -> Result<void> {
    std::unique_ptr<sql::Database> pool = RV_TRY(sql::OpenPostgres(ctx_, database_.url));
    Migrator migrator = NewMigrator(ctx_, {WithDatabase(pool.get()), WithEnv(MapEnv({}))});
    start.arrive_and_wait();
    return migrator.RestoreMissing(ctx_, folder);
  };
  std::future<Result<void>> first = std::async(std::launch::async, run, folder_);
  std::future<Result<void>> second = std::async(std::launch::async, run, copy);
  for (std::future<Result<void>>* f : {&first, &second}) {
    const Result<void> restored = f->get();
    EXPECT_TRUE(restored) << restored.error().Message();
  }
  ExpectActiveReviewsPerGroup(3000);
  EXPECT_EQ(One("SELECT count(*) FROM comments"), "3000");
  std::multiset<std::string> totals;
  for (const std::string& m : Messages())
    if (m.starts_with("Restored ")) totals.insert(m);
  EXPECT_EQ(totals, (std::multiset<std::string>{"Restored 0 reviews and 0 comments",
                                                "Restored 3000 reviews and 3000 comments"}));
}

// Users review groups while the review query's rows are still being read:
// those groups keep the users' reviews and get none from the folder.
TEST_F(RestorePgTest, GroupsReviewedDuringTheRestoreKeepTheirReview) {
  SeedBulk(5000);
  ASSERT_TRUE(Save());
  LoseEverything();
  auto writer = sql::OpenPostgres(ctx_, database_.url);
  ASSERT_TRUE(writer) << writer.error().Message();
  ObservedDatabase observed(&db());
  observed.RunAtRow(std::string(kRestoreReviewsQuery), 2500, [&] {
    auto added = (*writer)->Exec(
        ctx_,
        Format("INSERT INTO group_review (group_ref, container, created_from, status, "
               "is_active, create_ts) SELECT 'inv-' || g, '%s', 'user', 'Fixed', true, now() "
               "FROM generate_series(1, 5000, 500) g",
               kContainer1),
        {});
    EXPECT_TRUE(added) << added.error().Message();
  });
  const Result<void> restored = NewMigrator(ctx_, {WithDatabase(&observed), WithEnv(MapEnv({}))})
                                    .RestoreMissing(ctx_, folder_);
  ASSERT_TRUE(restored) << restored.error().Message();
  ExpectActiveReviewsPerGroup(5000);
  EXPECT_EQ(One("SELECT count(*) FROM group_review WHERE created_from = 'user' AND is_active"),
            "10");
  const std::vector<std::string> messages = Messages();
  EXPECT_NE(
      std::find(messages.begin(), messages.end(), "10 groups skipped: reviewed during the restore"),
      messages.end());
  EXPECT_EQ(messages.back(), "Restored 4990 reviews and 5000 comments");
}

// A branch with many snapshots lists every group once per snapshot and each
// occurrence once per comment it kept: each lost comment is still sent
// once, and every occurrence that lost it gets its mark.
TEST_F(RestorePgTest, EachLostCommentIsSentOncePerGroup) {
  constexpr int kSnapshots = 12, kGroups = 20;
  Script(
      Format("INSERT INTO snapshots (id, container, name, create_ts, created_by) "
             "  SELECT 's-' || s, '%s', 'snapshot', '2024-03-01', 'seed' "
             "  FROM generate_series(1, %d) s;"
             "INSERT INTO marker_occurrences (id, snapshot_id, invariant, marker_id) "
             "  SELECT 'occ-' || g || '-' || s, 's-' || s, 'inv-' || g, 'marker' "
             "  FROM generate_series(1, %d) g, generate_series(1, %d) s;"
             "INSERT INTO comments (id, ref, comment, create_ts) "
             "  SELECT 'c-' || g || '-' || k, 'occ-' || g || '-' || (k %% 3 + 1), 'text', now() "
             "  FROM generate_series(1, %d) g, generate_series(1, 6) k",
             kContainer1, kSnapshots, kGroups, kSnapshots, kGroups));
  ASSERT_TRUE(Save());
  // Each group keeps three of its six comments, so that its occurrences are
  // listed more than once.
  Exec("DELETE FROM comments WHERE right(id, 1)::int > 3");

  ObservedDatabase observed(&db());
  const Result<void> restored = NewMigrator(ctx_, {WithDatabase(&observed), WithEnv(MapEnv({}))})
                                    .RestoreMissing(ctx_, folder_);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(Messages().back(), Format("Restored 0 reviews and %d comments", kGroups * 3));
  EXPECT_EQ(observed.BatchSizes(), (std::vector<size_t>{0, kGroups * 3}));
  EXPECT_EQ(One("SELECT count(*) FROM comments"), std::to_string(kGroups * 6));
  // Each on an occurrence of its own group.
  std::map<std::string, std::string> lost;  // new id -> group
  {
    std::unique_ptr<Store> store = OpenStore();
    for (int g = 1; g <= kGroups; ++g) {
      for (int k = 4; k <= 6; ++k) {
        const Result<std::string> value =
            store->Get(StoreKey(ReviewStoreKind::kStoredComment, Format("c-%d-%d", g, k)));
        ASSERT_TRUE(value) << value.error().Message();
        lost[UnpackComment(*value)->id] = Format("inv-%d", g);
      }
    }
  }
  const std::vector<Cells> rows = Select(
      "SELECT c.id, o.invariant FROM comments c JOIN marker_occurrences o ON o.id = "
      "c.ref WHERE c.id NOT LIKE 'c-%'");
  ASSERT_EQ(rows.size(), lost.size());
  for (const Cells& row : rows) EXPECT_EQ(lost[*row[0]], *row[1]) << *row[0];
  EXPECT_EQ(StoredIds(ReviewStoreKind::kRestoredMark).size(),
            static_cast<size_t>(kGroups * 3 * kSnapshots));

  ExpectNothingMissing();
}

}  // namespace
}  // namespace rv::migrate::testing
