// Save and RestoreMissing against a real PostgreSQL on the fixture schema:
// what a save stores, its modes and failures, the round trip around a
// simulated database migration, and failures part way through a restore.
//
// The fixture below holds the fixture database with a store folder, small
// seeding helpers for the rows the save reads, and readers of the tables
// and the store afterwards.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <rocksdb/file_system.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/folder_exchange.h"
#include "base/format.h"
#include "migrate/migrator.h"
#include "migrate/records.h"
#include "migrate/store.h"
#include "sql/postgres.h"
#include "support/captured_log.h"
#include "support/migrate/fault_file_system.h"
#include "support/migrate/observed_database.h"
#include "support/migrate/statements.h"
#include "support/migrate/store_entries.h"
#include "support/pg_fixture.h"
#include "support/temp_folder.h"

namespace rv::migrate::testing {
namespace {

using test_support::LogMessages;
using test_support::TempFolder;
using Cell = std::optional<std::string>;
using Cells = std::vector<Cell>;

inline constexpr char kContainer1[] = "3f1e6a3c-0000-4000-8000-000000000001";
inline constexpr char kContainer2[] = "3f1e6a3c-0000-4000-8000-000000000002";
inline constexpr char kContainer3[] = "3f1e6a3c-0000-4000-8000-000000000003";

// A group_review row; the defaults are an active, confirmed review.
struct ReviewSeed {
  std::string group_ref;
  std::string container = kContainer1;
  std::string create_ts = "2024-03-01T00:00:00Z";
  Cell status = "Confirmed";
  std::optional<bool> is_active = true;
  std::string created_from = "analysis";
  Cell severity = "Major";
  Cell action = std::nullopt;
  Cell created_by = "ann";
  Cell cr_by_id = "u-1";
};

// A comments row.
struct CommentSeed {
  std::string id;
  std::string ref;
  Cell text = "a comment";
  std::string create_ts = "2024-03-01T10:20:30.5Z";
  Cell update_ts = std::nullopt;
  Cell created_by = "bob";
  Cell cr_by_id = "u-2";
};

// Runs a script when the scope ends: undoes a test's schema change, so that
// the later tests of the same process find the fixture schema.
class ScriptOnExit {
 public:
  ScriptOnExit(std::string url, std::string script)
      : url_(std::move(url)), script_(std::move(script)) {}
  ~ScriptOnExit() {
    auto r = test_support::PgRunScript(url_, script_);
    EXPECT_TRUE(r) << r.error().Message();
  }
  ScriptOnExit(const ScriptOnExit&) = delete;
  ScriptOnExit& operator=(const ScriptOnExit&) = delete;

 private:
  std::string url_;
  std::string script_;
};

// A login role that may read what a save reads but the comments, so that a
// save's comment query fails and its commit reports the aborted
// transaction, and a pool of its sessions; the role is dropped when this
// ends.
class RoleWithoutComments {
 public:
  RoleWithoutComments(const Context& ctx, const std::string& url, std::string role)
      : role_(std::move(role)),
        created_(test_support::PgRunScript(
            url, Format("CREATE ROLE %s LOGIN; GRANT SELECT ON snapshots, marker_occurrences, "
                        "group_review TO %s",
                        role_, role_))),
        drop_(url, Format("DROP OWNED BY %s; DROP ROLE %s", role_, role_)),
        pool_(sql::OpenPostgres(ctx, url + " user=" + role_)) {
    EXPECT_TRUE(created_) << created_.error().Message();
    EXPECT_TRUE(pool_) << pool_.error().Message();
  }
  const std::string& Name() const { return role_; }
  sql::Database* Pool() { return pool_ ? pool_->get() : nullptr; }

 private:
  std::string role_;
  Result<void> created_;
  ScriptOnExit drop_;
  Result<std::unique_ptr<sql::Database>> pool_;
};

class MigratePgTest : public test_support::PgTest {
 protected:
  static sql::Value V(const Cell& c) { return c ? sql::Value(*c) : sql::Value(); }

  // The accounts that the seeded rows name as their creators.
  void SetUp() override {
    test_support::PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec(
        "INSERT INTO users (id, login, password, create_ts) VALUES "
        "('u-1', 'ann', 'x', now()), ('u-2', 'bob', 'x', now()), ('u-9', 'carol', 'x', now())");
  }

  void Exec(std::string_view statement, std::vector<sql::Value> args = {}) {
    auto r = db().Exec(ctx_, statement, args);
    ASSERT_TRUE(r) << statement << ": " << r.error().Message();
  }
  void AddSnapshot(const std::string& id, const std::string& container) {
    Exec(
        "INSERT INTO snapshots (id, name, container, create_ts, created_by) "
        "VALUES ($1, 'snapshot', $2, '2024-03-01', 'seed')",
        {id, container});
  }
  void AddOccurrence(const std::string& id, const std::string& snapshot,
                     const std::string& invariant) {
    Exec(
        "INSERT INTO marker_occurrences (id, snapshot_id, invariant, marker_id) "
        "VALUES ($1, $2, $3, 'marker')",
        {id, snapshot, invariant});
  }
  // The new row's id.
  int64_t AddReview(const ReviewSeed& r) {
    const std::vector<sql::Value> args = {
        r.group_ref,    r.container,
        r.create_ts,    V(r.status),
        V(r.severity),  V(r.action),
        r.created_from, V(r.created_by),
        V(r.cr_by_id),  r.is_active ? sql::Value(*r.is_active) : sql::Value()};
    auto rows = db().Query(
        ctx_,
        "INSERT INTO group_review (group_ref, container, create_ts, status, severity, action, "
        "created_from, created_by, cr_by_id, is_active) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
        "$9, $10) RETURNING id",
        args);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows || !*(*rows)->Next()) return -1;
    return *sql::ScanInt64(**rows, 0);
  }
  void AddComment(const CommentSeed& c) {
    Exec(
        "INSERT INTO comments (id, ref, comment, create_ts, update_ts, created_by, cr_by_id) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {c.id, c.ref, V(c.text), c.create_ts, V(c.update_ts), V(c.created_by), V(c.cr_by_id)});
  }

  // Every row of a query (on the fixture database unless `on` is given),
  // NULL as nothing.
  std::vector<Cells> Select(std::string_view query, sql::Database* on = nullptr) {
    std::vector<Cells> out;
    auto rows = (on ? *on : db()).Query(ctx_, query, {});
    EXPECT_TRUE(rows) << query << ": " << rows.error().Message();
    if (!rows) return out;
    while (true) {
      auto more = (*rows)->Next();
      EXPECT_TRUE(more) << more.error().Message();
      if (!more || !*more) break;
      Cells row;
      for (int i = 0; i < (*rows)->ColumnCount(); ++i) {
        auto cell = (*rows)->Column(i);
        row.push_back(cell ? Cell(std::string(*cell)) : std::nullopt);
      }
      out.push_back(std::move(row));
    }
    return out;
  }
  // The one value of a one-row, one-column query.
  std::string One(std::string_view query, sql::Database* on = nullptr) {
    const std::vector<Cells> rows = Select(query, on);
    if (rows.size() != 1 || rows[0].size() != 1) return "not one value";
    return rows[0][0].value_or("NULL");
  }
  // The contents of the tables the restore writes, to compare states.
  std::vector<Cells> Written() {
    std::vector<Cells> all = Select(
        "SELECT 'review', id::text, group_ref, container::text, created_from, status, "
        "is_active::text, create_ts::text FROM group_review ORDER BY id");
    for (Cells& row : Select("SELECT 'comment', id, ref, comment, create_ts::text, "
                             "update_ts::text, created_by, cr_by_id FROM comments ORDER BY id"))
      all.push_back(std::move(row));
    return all;
  }

  Migrator Make(bool force = false, bool merge = false, sql::Database* on = nullptr) {
    return NewMigrator(ctx_, {WithOverwrite(force), WithMerge(merge), WithDatabase(on ? on : &db()),
                              WithEnv(MapEnv({}))});
  }
  Result<void> Save(bool force = false, bool merge = false, sql::Database* on = nullptr) {
    return Make(force, merge, on).Save(ctx_, folder_);
  }
  Result<void> Restore() { return Make().RestoreMissing(ctx_, folder_); }

  std::unique_ptr<Store> OpenStore(const std::string& folder = {}) {
    auto store = Store::Open(folder.empty() ? folder_ : folder, {.create_if_missing = false});
    EXPECT_TRUE(store) << store.error().Message();
    return store ? *std::move(store) : nullptr;
  }
  // The ids stored under a kind (keys without kind and "/"), in key order;
  // those of the marks without the entry of their database.
  std::vector<std::string> StoredIds(ReviewStoreKind kind, const std::string& folder = {}) {
    std::vector<std::string> ids;
    std::unique_ptr<Store> store = OpenStore(folder);
    if (!store) return ids;
    const KeyRange range = KindRange(kind);
    EXPECT_TRUE(store->ForEachKey(range.begin, range.end, [&](std::string_view k) {
      if (k != kMarksDatabaseKey) ids.emplace_back(k.substr(2));
    }));
    return ids;
  }
  // The folder's entry of the marks' database, or nothing.
  std::optional<DatabaseIdentity> MarksDatabase(const std::string& folder = {}) {
    std::unique_ptr<Store> store = OpenStore(folder);
    if (!store) return std::nullopt;
    Result<std::string> entry = store->Get(kMarksDatabaseKey);
    if (!entry) return std::nullopt;
    Result<DatabaseIdentity> database = ReadDatabaseIdentity(*entry);
    EXPECT_TRUE(database) << database.error().Message();
    return database ? std::optional(*database) : std::nullopt;
  }
  Result<GroupReview> StoredReview(const std::string& occurrence) {
    std::unique_ptr<Store> store = OpenStore();
    const std::string value =
        RV_TRY(store->Get(StoreKey(ReviewStoreKind::kStoredReview, occurrence)));
    return UnpackReview(value);
  }
  Result<Comment> StoredComment(const std::string& id) {
    std::unique_ptr<Store> store = OpenStore();
    const std::string value = RV_TRY(store->Get(StoreKey(ReviewStoreKind::kStoredComment, id)));
    return UnpackComment(value);
  }
  // A stored relation as a set of comment ids ("null" reads as none).
  Result<std::set<std::string>> StoredRelation(const std::string& occurrence) {
    std::unique_ptr<Store> store = OpenStore();
    const std::string value = RV_TRY(store->Get(StoreKey(ReviewStoreKind::kRelation, occurrence)));
    const std::vector<std::string> ids = RV_TRY(ReadRelation(value));
    return std::set<std::string>(ids.begin(), ids.end());
  }
  std::vector<std::string> Messages() const { return LogMessages(log_.Text()); }
  // A restore failed after its commit, writing its marks, for a cause whose
  // message begins with `cause`.
  static void ExpectMarksNotWritten(const Result<void>& restored, const std::string& cause) {
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().Message().rfind(
                  "failed to write restored-comment marks after the database changes were "
                  "committed: " +
                      cause,
                  0),
              0u)
        << restored.error().Message();
  }

  test_support::CapturedLog log_;
  TempFolder dir_{"rv-migrate"};
  const std::string folder_ = dir_.Path("store");
};

// Save.

using SavePgTest = MigratePgTest;

std::string Rfc3339(const Time& t) { return *FormatRFC3339(t, Fraction::kTrimmed); }

// Which review of an occurrence's group is stored: the newest active one
// whose status is set and not 'Unspecified', of the occurrence's own
// container; nothing when the snapshot is gone.
TEST_F(SavePgTest, StoresTheNewestActiveReviewOfEachOccurrence) {
  AddSnapshot("s1", kContainer1);
  AddSnapshot("s2", kContainer2);
  struct Case {
    std::string occurrence, snapshot, invariant;
    std::vector<ReviewSeed> reviews;  // of the occurrence's invariant
    int stored = -1;                  // the index of the stored review, -1: none
  };
  const std::vector<Case> cases = {
      {"newest-wins",
       "s1",
       "inv-a",
       {{.group_ref = "inv-a", .create_ts = "2024-03-01T00:00:00Z"},
        {.group_ref = "inv-a", .create_ts = "2024-03-03T00:00:00.25Z", .status = "Undecided"},
        {.group_ref = "inv-a", .create_ts = "2024-03-02T00:00:00Z"},
        {.group_ref = "inv-a", .create_ts = "2024-03-04T00:00:00Z", .is_active = false},
        {.group_ref = "inv-a", .create_ts = "2024-03-05T00:00:00Z", .is_active = std::nullopt},
        {.group_ref = "inv-a",
         .container = kContainer2,
         .create_ts = "2024-03-06T00:00:00Z",
         .created_from = "other-container"}},
       1},
      {"inactive", "s1", "inv-b", {{.group_ref = "inv-b", .is_active = false}}},
      {"null status", "s1", "inv-c", {{.group_ref = "inv-c", .status = std::nullopt}}},
      {"unspecified", "s1", "inv-d", {{.group_ref = "inv-d", .status = "Unspecified"}}},
      {"snapshot gone", "gone", "inv-e", {{.group_ref = "inv-e"}}},
      {"no review", "s1", "inv-f", {}},
  };
  std::map<std::string, std::vector<int64_t>> ids;
  for (const Case& c : cases) {
    AddOccurrence(c.occurrence, c.snapshot, c.invariant);
    for (const ReviewSeed& r : c.reviews) ids[c.occurrence].push_back(AddReview(r));
  }
  // A second occurrence of inv-a in the same container gets the same review,
  // one in the other container that container's review.
  AddOccurrence("newest-wins-too", "s1", "inv-a");
  AddOccurrence("other-container", "s2", "inv-a");

  const Result<void> saved = Save();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(StoredIds(ReviewStoreKind::kStoredReview),
            (std::vector<std::string>{"newest-wins", "newest-wins-too", "other-container"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.occurrence);
    const Result<GroupReview> stored = StoredReview(c.occurrence);
    if (c.stored < 0) {
      ASSERT_FALSE(stored);
      EXPECT_TRUE(IsKvNotFound(stored.error()));
      continue;
    }
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->id, ids[c.occurrence][c.stored]);
    // Every column as the database holds it; group_ref and is_active stay
    // empty.
    EXPECT_EQ(*RecordJson(*stored),
              Format(R"({"ID":%d,"created_from":"analysis","group_ref":"",)"
                     R"("container":"%s","status":"Undecided","severity":"Major","action":null,)"
                     R"("is_active":null,"create_ts":"2024-03-03T00:00:00.25Z",)"
                     R"("created_by":"ann","cr_by_id":"u-1"})",
                     stored->id, kContainer1));
  }
  EXPECT_EQ(StoredReview("newest-wins-too")->id, ids["newest-wins"][1]);
  EXPECT_EQ(StoredReview("other-container")->created_from, "other-container");
  EXPECT_EQ(StoredReview("other-container")->container, kContainer2);
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Storing reviews", "Stored 3 reviews", "Storing comments",
                                      "Stored 0 comments", "Storing comment-marker relation",
                                      "Stored 8 comment-marker relations",
                                      "Storing review information is completeed"}));
}

// Comments are stored under their database id with a new identifier; each
// occurrence gets its group's comment ids, null for none; ids that need
// quoting in the array text come through the array reader unchanged.
TEST_F(SavePgTest, StoresCommentsAndTheRelationOfEveryOccurrence) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("three", "s1", "inv-3");
  AddOccurrence("none", "s1", "inv-0");
  AddOccurrence("odd", "s1", "inv-odd");
  for (const char* id : {"c-1", "c-2", "c-3"}) AddComment({.id = id, .ref = "three"});
  const std::set<std::string> odd = {"a,b", "q\"x", "back\\slash", "NULL", "", " sp", "{br}", "ф"};
  for (const std::string& id : odd) AddComment({.id = id, .ref = "odd", .text = "odd " + id});
  // A comment on no occurrence is stored but in no relation.
  AddComment({.id = "orphan", .ref = "gone"});

  const Result<void> saved = Save();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(*StoredRelation("three"), (std::set<std::string>{"c-1", "c-2", "c-3"}));
  EXPECT_EQ(*OpenStore()->Get(StoreKey(ReviewStoreKind::kRelation, "none")), "null");
  EXPECT_EQ(*StoredRelation("odd"), odd);
  EXPECT_EQ(StoredIds(ReviewStoreKind::kRelation),
            (std::vector<std::string>{"none", "odd", "three"}));

  std::set<std::string> uuids;
  std::vector<std::string> all(odd.begin(), odd.end());
  all.insert(all.end(), {"c-1", "c-2", "c-3", "orphan"});
  for (const std::string& id : all) {
    SCOPED_TRACE(id);
    const Result<Comment> c = StoredComment(id);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_EQ(c->id.size(), 36u);
    uuids.insert(c->id);
    if (odd.contains(id)) {
      EXPECT_EQ(c->text, "odd " + id);
    }
  }
  EXPECT_EQ(uuids.size(), all.size());
  // The three on one occurrence are counted once per comment row of the
  // join, the one without comments once.
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Storing reviews", "Stored 0 reviews", "Storing comments",
                                      "Stored 12 comments", "Storing comment-marker relation",
                                      "Stored 12 comment-marker relations",
                                      "Storing review information is completeed"}));
}

// The database's own DateStyle and TimeZone differ from the session's:
// times with fractions and offsets are stored as the instants they are.
TEST_F(SavePgTest, TimesAreStoredAsInstantsWhateverTheDatabaseDateStyle) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("o", "s1", "inv");
  AddReview({.group_ref = "inv", .create_ts = "2024-03-01 10:20:30.123456+05:30"});
  AddComment({.id = "c",
              .ref = "o",
              .create_ts = "2024-02-29T23:59:59.5-08:00",
              .update_ts = "2024-03-01 00:00:00.000001+00"});
  AddComment({.id = "whole", .ref = "o", .create_ts = "2024-01-01T05:30:00+05:30"});
  Script(
      Format("ALTER DATABASE %s SET DateStyle = 'SQL, DMY'; "
             "ALTER DATABASE %s SET TimeZone = 'Asia/Kolkata'",
             database_.name, database_.name));
  ScriptOnExit reset(database_.url, Format("ALTER DATABASE %s RESET DateStyle; "
                                           "ALTER DATABASE %s RESET TimeZone",
                                           database_.name, database_.name));
  auto fresh = sql::OpenPostgres(ctx_, database_.url);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // A plain session of this pool would see the database's settings.
  ASSERT_TRUE(test_support::PgRunScript(database_.url, "SELECT 1"));

  const Result<void> saved = Save(false, false, fresh->get());
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(Rfc3339(StoredReview("o")->create_ts), "2024-03-01T04:50:30.123456Z");
  const Result<Comment> c = StoredComment("c");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Rfc3339(*c->create_ts), "2024-03-01T07:59:59.5Z");
  EXPECT_EQ(Rfc3339(*c->update_ts), "2024-03-01T00:00:00.000001Z");
  EXPECT_EQ(Rfc3339(*StoredComment("whole")->create_ts), "2024-01-01T00:00:00Z");
  EXPECT_EQ(StoredComment("whole")->update_ts, std::nullopt);
}

// merge keeps what the store holds of a comment, value and identifier,
// while the reviews follow the database; force stores everything anew.
TEST_F(SavePgTest, MergeKeepsStoredCommentsForceRenewsThem) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("o", "s1", "inv");
  AddReview({.group_ref = "inv", .create_ts = "2024-03-01T00:00:00Z"});
  AddComment({.id = "kept", .ref = "o", .text = "first"});
  ASSERT_TRUE(Save());
  const std::string first_uuid = StoredComment("kept")->id;

  Exec("UPDATE comments SET comment = 'changed' WHERE id = 'kept'");
  AddComment({.id = "new", .ref = "o", .text = "later"});
  const int64_t newer =
      AddReview({.group_ref = "inv", .create_ts = "2024-03-09T00:00:00Z", .status = "Fixed"});
  ASSERT_TRUE(Save(false, true));
  EXPECT_EQ(StoredComment("kept")->text, "first");
  EXPECT_EQ(StoredComment("kept")->id, first_uuid);
  EXPECT_EQ(StoredComment("new")->text, "later");
  EXPECT_EQ(StoredReview("o")->id, newer);
  EXPECT_EQ(StoredReview("o")->status, "Fixed");
  EXPECT_EQ(*StoredRelation("o"), (std::set<std::string>{"kept", "new"}));
  const std::vector<std::string> messages = Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Stored 1 comments"), messages.end());
  const std::string new_uuid = StoredComment("new")->id;

  ASSERT_TRUE(Save(true, false));
  EXPECT_EQ(StoredComment("kept")->text, "changed");
  EXPECT_NE(StoredComment("kept")->id, first_uuid);
  EXPECT_NE(StoredComment("new")->id, new_uuid);
  EXPECT_EQ(Messages().at(Messages().size() - 4), "Stored 2 comments");
}

// More comment text than one store batch holds, and text gzip cannot
// shrink: every entry arrives.
TEST_F(SavePgTest, LargeSavesKeepEveryEntry) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("o", "s1", "inv");
  std::mt19937 random(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::map<std::string, std::string> texts;
  for (int i = 0; i < 300; ++i) {
    std::string text(8192, ' ');
    for (char& ch : text) ch = letters[random() % letters.size()];
    const std::string id = Format("c-%03d", i);
    texts[id] = text;
    AddComment({.id = id, .ref = "o", .text = text});
  }
  const Result<void> saved = Save();
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_EQ(StoredIds(ReviewStoreKind::kStoredComment).size(), texts.size());
  for (const auto& [id, text] : texts) {
    SCOPED_TRACE(id);
    EXPECT_EQ(StoredComment(id)->text, text);
  }
  EXPECT_EQ(StoredRelation("o")->size(), texts.size());
}

// A role that may not read comments: its comment query fails, the
// transaction is aborted, and the commit reports it. What the store had
// written by then stays; a second run needs force, and with the privilege
// it completes.
TEST_F(SavePgTest, FailureAtCommitKeepsWhatWasStoredAndForceCompletesIt) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("o", "s1", "inv");
  AddReview({.group_ref = "inv"});
  AddComment({.id = "c", .ref = "o"});
  RoleWithoutComments limited(ctx_, database_.url, database_.name + "_saver");
  ASSERT_NE(limited.Pool(), nullptr);

  const Result<void> saved = Save(false, false, limited.Pool());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "commit unexpectedly resulted in rollback");
  EXPECT_EQ(StoredIds(ReviewStoreKind::kStoredReview), std::vector<std::string>{"o"});
  EXPECT_TRUE(StoredIds(ReviewStoreKind::kStoredComment).empty());
  EXPECT_TRUE(StoredIds(ReviewStoreKind::kRelation).empty());

  const Result<void> again = Save(false, false, limited.Pool());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message().rfind("cannot open DB: ", 0), 0u) << again.error().Message();

  Script(Format("GRANT SELECT ON comments TO %s", limited.Name()));
  const Result<void> forced = Save(true, false, limited.Pool());
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(StoredIds(ReviewStoreKind::kStoredComment), std::vector<std::string>{"c"});
  EXPECT_EQ(*StoredRelation("o"), std::set<std::string>{"c"});
}

// Save, a simulated migration and RestoreMissing.

// Functions for views that break a query's rows at one id: with an error,
// or by ending their own server process.
constexpr char kBreakers[] = R"(
  CREATE OR REPLACE FUNCTION rv_fail_at(id text, at text) RETURNS text AS $$
  BEGIN
    IF id = at THEN RAISE EXCEPTION 'row % is broken', id; END IF;
    RETURN id;
  END $$ LANGUAGE plpgsql;
  CREATE OR REPLACE FUNCTION rv_quit_at(id text, at text) RETURNS text AS $$
  BEGIN
    IF id = at THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF;
    RETURN id;
  END $$ LANGUAGE plpgsql;
)";

// `table` becomes a view over its rows whose id column calls `breaker` at
// id `at`; the scope's end puts the table back.
std::string BreakTable(const std::string& table, const std::string& breaker,
                       const std::string& at) {
  const std::string columns = table == "comments"
                                  ? "origin_id, ref, comment, comment_format, create_ts, "
                                    "update_ts, created_by, cr_by_id"
                                  : "snapshot_id, invariant";
  return Format(
      "ALTER TABLE %s RENAME TO %s_data; CREATE VIEW %s AS SELECT %s(id, '%s') AS id, %s FROM "
      "%s_data",
      table, table, table, breaker, at, columns, table);
}
std::string MendTable(const std::string& table) {
  return Format("DROP VIEW IF EXISTS %s; ALTER TABLE IF EXISTS %s_data RENAME TO %s", table, table,
                table);
}

class RestorePgTest : public MigratePgTest {
 protected:
  // n occurrences occ-00001… of one snapshot, each its own group with one
  // active review and one comment c-00001…; BulkScript is the SQL of it.
  void SeedBulk(int n) { Script(BulkScript(n)); }
  static std::string BulkScript(int n) {
    return Format(
        "INSERT INTO snapshots (id, container, name, create_ts, created_by) "
        "  VALUES ('bulk', '%s', 'bulk', '2024-03-01', 'seed');"
        "INSERT INTO marker_occurrences (id, snapshot_id, invariant, marker_id) "
        "  SELECT 'occ-' || lpad(g::text, 5, '0'), 'bulk', "
        "  'inv-' || g, 'marker' FROM generate_series(1, %d) g;"
        "INSERT INTO group_review (group_ref, container, created_from, status, is_active, "
        "  create_ts) SELECT 'inv-' || g, '%s', 'bulk', 'Confirmed', true, "
        "  '2024-03-01'::timestamptz + g * interval '1 second' FROM generate_series(1, %d) g;"
        "INSERT INTO comments (id, ref, comment, create_ts) SELECT 'c-' || lpad(g::text, 5, "
        "  '0'), 'occ-' || lpad(g::text, 5, '0'), 'text ' || g, now() "
        "  FROM generate_series(1, %d) g",
        kContainer1, n, kContainer1, n, n);
  }
  // What a migration may lose: every review and comment.
  static constexpr std::string_view kLoseEverything =
      "DELETE FROM group_review; DELETE FROM comments";
  void LoseEverything() { Script(kLoseEverything); }
  // A restore run with `script` applied (and `undo` run after it) that
  // fails with an error beginning with `error`, leaving the tables as they
  // were and no mark in the store; its result comes back.
  Result<void> RestoreFailsChangingNothing(const std::string& script, const std::string& undo,
                                           const std::string& error) {
    const std::vector<Cells> before = Written();
    Result<void> restored;
    {
      Script(script);
      ScriptOnExit after(database_.url, undo);
      restored = Restore();
    }
    EXPECT_FALSE(restored);
    if (restored) return restored;
    EXPECT_EQ(restored.error().Message().rfind(error, 0), 0u) << restored.error().Message();
    EXPECT_EQ(Written(), before);
    EXPECT_TRUE(StoredIds(ReviewStoreKind::kRestoredMark).empty());
    return restored;
  }
  // A further restore finds nothing missing and leaves the tables as they
  // are.
  void ExpectNothingMissing() {
    const std::vector<Cells> before = Written();
    const Result<void> restored = Restore();
    ASSERT_TRUE(restored) << restored.error().Message();
    EXPECT_EQ(Messages().back(), "Restored 0 reviews and 0 comments");
    EXPECT_EQ(Written(), before);
  }
  void ExpectActiveReviewsPerGroup(int64_t groups) {
    EXPECT_EQ(One("SELECT count(*) FROM group_review WHERE is_active"), std::to_string(groups));
    EXPECT_EQ(One("SELECT count(*) FROM (SELECT 1 FROM group_review WHERE is_active GROUP BY "
                  "group_ref, container HAVING count(*) > 1) g"),
              "0");
  }
};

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

// A row the save cannot store (an edge timestamp, a NULL where a text is
// expected) fails the save, and the error names the row's occurrence or
// comment id.
TEST_F(SavePgTest, BadRowFailsTheSaveAndNamesIt) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("occ-1", "s1", "inv-1");
  AddOccurrence("occ-2", "s1", "inv-2");
  AddReview({.group_ref = "inv-1"});
  AddComment({.id = "k1", .ref = "occ-1"});
  auto bad_review = [](const std::string& created_from, const std::string& create_ts) {
    return Format(
        "INSERT INTO group_review (group_ref, container, created_from, status, is_active, "
        "create_ts) VALUES ('inv-2', '%s', %s, 'Confirmed', true, '%s')",
        kContainer1, created_from, create_ts);
  };
  auto bad_comment = [](const std::string& ref, const std::string& create_ts,
                        const std::string& update_ts) {
    return Format(
        "INSERT INTO comments (id, ref, comment, create_ts, update_ts) VALUES ('k-bad', %s, 't', "
        "'%s', %s)",
        ref, create_ts, update_ts);
  };
  const std::string drop_review = "DELETE FROM group_review WHERE group_ref = 'inv-2'";
  const std::string drop_comment = "DELETE FROM comments WHERE id = 'k-bad'";
  struct Case {
    std::string name;
    std::string script;  // adds the bad row
    std::string undo;
    std::string error;  // the start of the message
  };
  const std::string review_error =
      "failed to scan group review of occurrence \"occ-2\": sql: Scan error on column index ";
  const std::string comment_error =
      "cannot scan comment \"k-bad\": sql: Scan error on column index ";
  const Case cases[] = {
      {"infinite review time", bad_review("'x'", "infinity"), drop_review, review_error + "6"},
      {"BC review time", bad_review("'x'", "0044-03-15 BC"), drop_review, review_error + "6"},
      {"five-digit year", bad_review("'x'", "12000-01-01"), drop_review, review_error + "6"},
      {"NULL created_from",
       "ALTER TABLE group_review ALTER created_from DROP NOT NULL;" +
           bad_review("NULL", "2024-03-01"),
       drop_review + "; ALTER TABLE group_review ALTER created_from SET NOT NULL",
       review_error + "2"},
      {"infinite comment time", bad_comment("'occ-2'", "infinity", "NULL"), drop_comment,
       comment_error + "3"},
      {"BC update time", bad_comment("'occ-2'", "2024-03-01", "'0001-01-01 BC'"), drop_comment,
       comment_error + "4"},
      {"NULL ref",
       "ALTER TABLE comments ALTER ref DROP NOT NULL;" + bad_comment("NULL", "2024-03-01", "NULL"),
       drop_comment + "; ALTER TABLE comments ALTER ref SET NOT NULL", comment_error + "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    Script(c.script);
    ScriptOnExit undo(database_.url, c.undo);
    const std::vector<Cells> before = Written();
    const Result<void> saved = Save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message().rfind(c.error, 0), 0u) << saved.error().Message();
    EXPECT_EQ(Written(), before);
  }
  std::filesystem::remove_all(folder_);
  const Result<void> saved = Save();
  ASSERT_TRUE(saved) << saved.error().Message();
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
      EXPECT_EQ(others.back(), i == 0 ? "Storing review information is completeed"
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

// Sets a limit on the size of the files this process writes (a write past
// it fails instead of raising SIGXFSZ) until the scope ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_;
  void (*old_handler_)(int);
};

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

// The marks and the database they hold for. A second database on the same
// server, with the fixture schema, stands for one the folder was not
// restored into: it holds the occurrences and nothing of their reviews and
// comments.

class MarksDatabasePgTest : public RestorePgTest {
 protected:
  void SetUp() override {
    RestorePgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    other_.emplace("other");
    ASSERT_TRUE(other_->made()) << other_->made().error().Message();
    Result<std::unique_ptr<sql::Database>> pool = sql::OpenPostgres(ctx_, other_->made()->url);
    ASSERT_TRUE(pool) << pool.error().Message();
    other_db_ = *std::move(pool);
  }

  // n groups as SeedBulk makes them on the fixture database, and on the
  // other one their occurrences alone.
  void SeedBoth(int n) {
    SeedBulk(n);
    const Result<void> seeded = test_support::PgRunScript(
        other_->made()->url, BulkScript(n) + ";" + std::string(kLoseEverything));
    ASSERT_TRUE(seeded) << seeded.error().Message();
  }
  // What the migration lost in the first database: every review, and the
  // comments but that of occ-00003, which the folder then holds no mark of
  // (a mark a restore into the other database wrote would show).
  void LoseAllButOneComment() {
    Script("DELETE FROM group_review; DELETE FROM comments WHERE ref <> 'occ-00003'");
  }
  sql::Database& Other() { return *other_db_; }
  Result<void> RestoreInto(sql::Database& on, const std::string& folder = {}) {
    return Make(false, false, &on).RestoreMissing(ctx_, folder.empty() ? folder_ : folder);
  }
  // The identity of a database as the server gives it.
  DatabaseIdentity IdentityOf(sql::Database& on) {
    return {.system_identifier = One("SELECT system_identifier FROM pg_control_system()", &on),
            .name = One("SELECT current_database()", &on),
            .oid = std::stoll(
                One("SELECT oid FROM pg_database WHERE datname = current_database()", &on))};
  }
  std::string Ignored(const std::string& folder, const DatabaseIdentity& marks,
                      const DatabaseIdentity& into) {
    return Format(
        "folder %v holds the restored-comment marks of database %v, not of database %v that this "
        "restore writes to: the marks are ignored, every stored comment this database lacks is "
        "restored, and none is marked",
        folder, marks.Text(), into.Text());
  }
  bool Logged(const std::string& line) const {
    const std::vector<std::string> messages = Messages();
    return std::find(messages.begin(), messages.end(), line) != messages.end();
  }

  std::optional<test_support::PgOwnedDatabase> other_;
  std::unique_ptr<sql::Database> other_db_;  // closed before other_ drops the database
};

// Into the first database, then into the other from a copy made after
// that and twice again (from the folder and the copy), then into the first
// again: the other gets every lost comment once, the first keeps a
// restored comment deleted since, and the folder keeps the first one's
// marks as they were.
TEST_F(MarksDatabasePgTest, MarksServeTheDatabaseTheyWereWrittenFor) {
  SeedBoth(3);
  ASSERT_TRUE(Save());
  LoseAllButOneComment();
  const DatabaseIdentity first = IdentityOf(db());
  const DatabaseIdentity other = IdentityOf(Other());
  ASSERT_NE(first.name, other.name);
  ASSERT_EQ(first.system_identifier, other.system_identifier);  // one server

  ASSERT_TRUE(Restore());
  EXPECT_EQ(Messages().back(), "Restored 3 reviews and 2 comments");
  EXPECT_EQ(MarksDatabase(), first);
  const std::vector<std::string> marks = StoredIds(ReviewStoreKind::kRestoredMark);
  ASSERT_EQ(marks.size(), 2u);
  const std::string copy = dir_.Path("copy");
  std::filesystem::copy(folder_, copy, std::filesystem::copy_options::recursive);
  // Every comment of the first database's save, under its stored identifier.
  std::vector<Cells> saved;
  for (int i = 1; i <= 3; ++i) {
    const std::string id = Format("c-%05d", i);
    saved.push_back({StoredComment(id)->id, Format("occ-%05d", i), Format("text %d", i)});
  }

  struct Row {
    const char* name;
    std::string folder;
    int restored;  // reviews and comments restored into the other database
  };
  const Row rows[] = {
      {"the other database from a copy", copy, 3},
      {"the other database again", folder_, 0},
      {"the other database from the copy again", copy, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<void> restored = RestoreInto(Other(), row.folder);
    ASSERT_TRUE(restored) << restored.error().Message();
    EXPECT_EQ(Messages().back(),
              Format("Restored %d reviews and %d comments", row.restored, row.restored));
    EXPECT_TRUE(Logged(Ignored(row.folder, first, other)));
    EXPECT_EQ(Select("SELECT id, ref, comment FROM comments ORDER BY ref", &Other()), saved);
    EXPECT_EQ(One("SELECT count(*) FROM group_review WHERE is_active", &Other()), "3");
    EXPECT_EQ(MarksDatabase(row.folder), first);
    EXPECT_EQ(StoredIds(ReviewStoreKind::kRestoredMark, row.folder), marks);
  }

  Exec("DELETE FROM comments WHERE ref = 'occ-00002'");
  const size_t logged = Messages().size();
  ASSERT_TRUE(Restore());
  const std::vector<std::string> messages = Messages();
  EXPECT_EQ(std::vector<std::string>(messages.begin() + logged, messages.end()),
            (std::vector<std::string>{"Restoring reviews",
                                      "1 comments skipped: restored earlier from this folder",
                                      "Restored 0 reviews and 0 comments"}));
  EXPECT_EQ(Select("SELECT id, ref FROM comments ORDER BY ref"),
            (std::vector<Cells>{{saved[0][0], "occ-00001"}, {"c-00003", "occ-00003"}}));
  EXPECT_EQ(MarksDatabase(), first);
}

// The marks' database lies in the marks' range: a merge save copies it
// with them, so the folder still serves the first database, and a forced
// save clears it with them, so the next restore's marks are those of the
// database it writes to.
TEST_F(MarksDatabasePgTest, MergeSaveKeepsTheMarksDatabaseForcedSaveClearsIt) {
  SeedBoth(3);
  ASSERT_TRUE(Save());
  LoseAllButOneComment();
  ASSERT_TRUE(Restore());
  const DatabaseIdentity first = IdentityOf(db());
  const DatabaseIdentity other = IdentityOf(Other());
  const std::vector<std::string> marks = StoredIds(ReviewStoreKind::kRestoredMark);
  ASSERT_EQ(marks.size(), 2u);

  ASSERT_TRUE(Save(false, true));
  EXPECT_EQ(MarksDatabase(), first);
  EXPECT_EQ(StoredIds(ReviewStoreKind::kRestoredMark), marks);
  ASSERT_TRUE(RestoreInto(Other()));
  EXPECT_EQ(Messages().back(), "Restored 3 reviews and 3 comments");
  EXPECT_TRUE(Logged(Ignored(folder_, first, other)));
  EXPECT_EQ(StoredIds(ReviewStoreKind::kRestoredMark), marks);

  ASSERT_TRUE(Save(true));
  EXPECT_EQ(MarksDatabase(), std::nullopt);
  EXPECT_TRUE(StoredIds(ReviewStoreKind::kRestoredMark).empty());
  LoseEverything();
  ASSERT_TRUE(test_support::PgRunScript(other_->made()->url, kLoseEverything));
  ASSERT_TRUE(RestoreInto(Other()));
  EXPECT_EQ(Messages().back(), "Restored 3 reviews and 3 comments");
  EXPECT_EQ(MarksDatabase(), other);
  EXPECT_EQ(StoredIds(ReviewStoreKind::kRestoredMark).size(), 3u);
  ASSERT_TRUE(Restore());
  EXPECT_TRUE(Logged(Ignored(folder_, other, first)));
  EXPECT_EQ(Messages().back(), "Restored 3 reviews and 3 comments");
  EXPECT_EQ(MarksDatabase(), other);
}

// A plain role reads the server's system identifier as PostgreSQL grants
// it by default; where pg_control_system() is taken from it, the marks'
// database is named by name and oid alone, with a note, and still told
// from the other database and matched by the first one's later restores.
TEST_F(MarksDatabasePgTest, RoleWithoutTheSystemIdentifierTellsDatabasesByNameAndOid) {
  const std::string note =
      "this role may not run pg_control_system(), which gives the server's system identifier: "
      "the database of the restored-comment marks is told by its name and oid alone";
  for (const bool revoked : {false, true}) {
    SCOPED_TRACE(revoked ? "pg_control_system() revoked" : "default privileges");
    std::filesystem::remove_all(folder_);
    const std::string empty =
        std::string(kLoseEverything) + "; DELETE FROM marker_occurrences; DELETE FROM snapshots";
    Script(empty);
    ASSERT_TRUE(test_support::PgRunScript(other_->made()->url, empty));
    SeedBoth(3);
    ASSERT_TRUE(Save());
    LoseAllButOneComment();

    const std::string role = Format("rv_marks_%d", static_cast<int>(::getpid()));
    Script(
        Format("CREATE ROLE %s LOGIN; GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA "
               "public TO %s; GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO %s",
               role, role, role));
    ScriptOnExit drop(database_.url, Format("DROP OWNED BY %s; DROP ROLE %s", role, role));
    if (revoked) Script("REVOKE EXECUTE ON FUNCTION pg_control_system() FROM PUBLIC");
    ScriptOnExit grant(database_.url, "GRANT EXECUTE ON FUNCTION pg_control_system() TO PUBLIC");
    {
      Result<std::unique_ptr<sql::Database>> as_role =
          OpenPostgres(ctx_, database_.url + " user=" + role);
      ASSERT_TRUE(as_role) << as_role.error().Message();
      const size_t logged = Messages().size();
      const Result<void> restored = RestoreInto(**as_role);
      ASSERT_TRUE(restored) << restored.error().Message();
      const std::vector<std::string> messages = Messages();
      EXPECT_EQ(std::find(messages.begin() + logged, messages.end(), note) != messages.end(),
                revoked);
      EXPECT_EQ(messages.back(), "Restored 3 reviews and 2 comments");
    }
    DatabaseIdentity first = IdentityOf(db());
    if (revoked) first.system_identifier.reset();
    EXPECT_EQ(MarksDatabase(), first);
    const std::vector<std::string> marks = StoredIds(ReviewStoreKind::kRestoredMark);
    EXPECT_EQ(marks.size(), 2u);

    ASSERT_TRUE(RestoreInto(Other()));
    EXPECT_EQ(Messages().back(), "Restored 3 reviews and 3 comments");
    EXPECT_TRUE(Logged(Ignored(folder_, first, IdentityOf(Other()))));
    EXPECT_EQ(StoredIds(ReviewStoreKind::kRestoredMark), marks);

    Exec("DELETE FROM comments WHERE ref = 'occ-00002'");
    ASSERT_TRUE(Restore());
    EXPECT_EQ(Messages().back(), "Restored 0 reviews and 0 comments");
    EXPECT_EQ(One("SELECT count(*) FROM comments"), "2");
    EXPECT_EQ(MarksDatabase(), first);
  }
}

// A database renamed since the marks were written is still theirs: a
// comment deleted there is not brought back. One dropped and made again
// under its name (a copy of it, with a new oid) is another: the marks are
// ignored and the deleted comment comes back.
TEST_F(MarksDatabasePgTest, RenamedDatabaseKeepsItsMarksOneMadeAgainIsAnother) {
  SeedBoth(3);
  ASSERT_TRUE(Save());
  ASSERT_TRUE(RestoreInto(Other()));
  ASSERT_EQ(Messages().back(), "Restored 3 reviews and 3 comments");
  const DatabaseIdentity marks = IdentityOf(Other());
  ASSERT_EQ(MarksDatabase(), marks);
  const std::string name = other_->made()->name, renamed = name + "x", gone = name + "_gone";
  // Each statement alone (none of them runs in a transaction), while no
  // session is on the other database; its pool then connects to `as`.
  auto with_other_closed = [&](const std::vector<std::string>& statements, const std::string& as) {
    other_db_.reset();
    for (const std::string& statement : statements) Script(statement);
    Result<std::unique_ptr<sql::Database>> pool =
        OpenPostgres(ctx_, other_->made()->url + " dbname=" + as);
    ASSERT_TRUE(pool) << pool.error().Message();
    other_db_ = *std::move(pool);
  };
  ScriptOnExit drop_copy(database_.url, "DROP DATABASE IF EXISTS " + gone + " WITH (FORCE)");
  struct Row {
    std::string name;
    std::function<void()> change;
    bool same;  // the marks' database still
  };
  const std::vector<Row> rows = {
      {"renamed",
       [&] {
         with_other_closed({Format("ALTER DATABASE %s RENAME TO %s", name, renamed)}, renamed);
       },
       true},
      {"renamed back, then dropped and made again under its name",
       [&] {
         with_other_closed({Format("ALTER DATABASE %s RENAME TO %s", renamed, gone),
                            Format("CREATE DATABASE %s TEMPLATE %s", name, gone),
                            Format("DROP DATABASE %s", gone)},
                           name);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<sql::ExecResult> deleted =
        Other().Exec(ctx_, "DELETE FROM comments WHERE ref = 'occ-00002'", {});
    ASSERT_TRUE(deleted) << deleted.error().Message();
    row.change();
    ASSERT_NE(other_db_, nullptr);
    const DatabaseIdentity into = IdentityOf(Other());
    EXPECT_EQ(into.oid == marks.oid, row.same);
    const size_t logged = Messages().size();
    ASSERT_TRUE(RestoreInto(Other()));
    const std::vector<std::string> messages = Messages();
    const std::vector<std::string> expected =
        row.same ? std::vector<std::string>{"Restoring reviews",
                                            "1 comments skipped: restored earlier from this folder",
                                            "Restored 0 reviews and 0 comments"}
                 : std::vector<std::string>{"Restoring reviews", Ignored(folder_, marks, into),
                                            "Restored 0 reviews and 1 comments"};
    EXPECT_EQ(std::vector<std::string>(messages.begin() + logged, messages.end()), expected);
    EXPECT_EQ(One("SELECT count(*) FROM comments WHERE ref = 'occ-00002'", &Other()),
              row.same ? "0" : "1");
    // The entry keeps the name the marks were written under.
    EXPECT_EQ(MarksDatabase(), marks);
  }
}

// The folder kept: what failed, killed and concurrent runs leave of it.

// Detaches what a test mounted at path when the scope ends.
struct UnmountOnExit {
  std::string path;
  ~UnmountOnExit() { ::umount2(path.c_str(), MNT_DETACH); }
};

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

class FolderPgTest : public RestorePgTest {
 protected:
  // Runs a save of the folder in a process of its own (this program run
  // again for ChildSave alone: a forked copy would lack the store's
  // background threads) with a store file system that fails as `plan` says;
  // gives how it ended: 0 success, 1 failure, kKilledStatus when the plan
  // ended it.
  int SaveInChild(bool force, bool merge, const FaultFileSystem::Plan& plan) {
    const std::vector<std::pair<std::string, std::string>> vars = {
        {"RV_CHILD_SAVE_URL", database_.url},
        {"RV_CHILD_SAVE_FOLDER", folder_},
        {"RV_CHILD_SAVE_MODE", Format("%d %d", int{force}, int{merge})},
        {"RV_CHILD_SAVE_FAULT",
         Format("%d %d %d %s", int{plan.fault == FaultFileSystem::Fault::kKill}, plan.budget,
                plan.skip_files, plan.suffix)},
    };
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
      ::execl("/proc/self/exe", "child", "--gtest_filter=ChildSave.Run", "--gtest_brief=1",
              nullptr);
      ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  Migrator MakeOn(sql::Database& on, bool force, bool merge,
                  std::shared_ptr<rocksdb::FileSystem> fs = nullptr) {
    return NewMigrator(ctx_, {WithOverwrite(force), WithMerge(merge), WithDatabase(&on),
                              WithStoreFileSystem(std::move(fs)), WithEnv(MapEnv({}))});
  }
  static std::shared_ptr<FaultFileSystem> Faulty(FaultFileSystem::Plan plan) {
    return std::make_shared<FaultFileSystem>(std::move(plan));
  }
  // What a finished save leaves beside the folder: only its lock file.
  std::set<std::string> Beside() const { return {"store", ".store.lock"}; }
  void ExpectRestoresEverything(int n) {
    LoseEverything();
    const Result<void> restored = Restore();
    ASSERT_TRUE(restored) << restored.error().Message();
    EXPECT_EQ(Messages().back(), Format("Restored %d reviews and %d comments", n, n));
    ExpectActiveReviewsPerGroup(n);
  }
};

// A forced and a merge save over a finished one, each failing at its first
// query, part way through the comments, at the commit and on a full disk:
// the earlier store stays byte for byte as it was, nothing is left beside
// it, and it restores what it held.
TEST_F(FolderPgTest, FailedSavesLeaveTheEarlierSaveAsItWas) {
  SeedBulk(3000);
  ASSERT_TRUE(Save());
  const std::map<std::string, std::string> saved = FolderFiles(folder_);
  // What a new save would store in its place. Texts of their own per
  // comment, which compress little, put the store's first full batch among
  // the comments whatever the clock gives their times.
  Script(
      "UPDATE group_review SET status = 'Fixed';"
      "UPDATE comments SET comment = 'changed ' || md5(id)");
  Script(kBreakers);
  ScriptOnExit drop(database_.url, "DROP FUNCTION rv_fail_at; DROP FUNCTION rv_quit_at");
  RoleWithoutComments limited(ctx_, database_.url, database_.name + "_reader");
  ASSERT_NE(limited.Pool(), nullptr);
  const std::string kept = "; the earlier save in " + folder_ + " is kept";
  struct Case {
    std::string name;
    std::string script, undo;
    sql::Database* on;  // null: the fixture's pool
    bool full_disk;     // a fresh file system that runs out at 100,000 log bytes
    std::string error;  // the start of the message, with --force
    std::string ending;
  };
  const std::vector<Case> cases = {
      {"first query", "ALTER TABLE marker_occurrences RENAME TO mo",
       "ALTER TABLE mo RENAME TO marker_occurrences", nullptr, false,
       "failed to query active reviews: ERROR:  relation \"marker_occurrences\" does not exist",
       kept},
      {"mid-comments", BreakTable("comments", "rv_fail_at", "c-01500"), MendTable("comments"),
       nullptr, false, "cannot scan comment: ERROR:  row c-01500 is broken", kept},
      {"commit", "", "", limited.Pool(), false, "commit unexpectedly resulted in rollback", kept},
      // A batch reaches the log at 1 MiB, among the comments here; a merge
      // fills it copying the earlier entries.
      {"full disk", "", "", nullptr, true, "reading comments: IO error: No space left on device",
       kept},
  };
  for (bool merge : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (merge ? " merge" : " force"));
      Result<void> failed;
      {
        if (!c.script.empty()) Script(c.script);
        ScriptOnExit undo(database_.url, c.undo.empty() ? "SELECT 1" : c.undo);
        std::shared_ptr<rocksdb::FileSystem> fs;
        if (c.full_disk)
          fs = Faulty(
              {.fault = FaultFileSystem::Fault::kNoSpace, .budget = 100'000, .suffix = ".log"});
        failed = MakeOn(c.on ? *c.on : db(), !merge, merge, fs).Save(ctx_, folder_);
      }
      ASSERT_FALSE(failed);
      const std::string& message = failed.error().Message();
      const std::string error = merge && c.full_disk
                                    ? "copying the earlier save: IO error: No space left on device"
                                    : c.error;
      EXPECT_EQ(message.rfind(error, 0), 0u) << message;
      EXPECT_TRUE(message.ends_with(c.ending)) << message;
      EXPECT_EQ(FolderFiles(folder_), saved);
      EXPECT_EQ(Names(dir_.Path("")), Beside());
    }
  }
  ExpectRestoresEverything(3000);
  EXPECT_EQ(One("SELECT count(*) FROM group_review WHERE status = 'Confirmed'"), "3000");
}

// Forced and merge saves killed part way: the earlier store is as it was,
// the staging folder left beside it is cleared by the next save, and a
// finished forced save then holds the new state.
TEST_F(FolderPgTest, KilledSavesLeaveTheEarlierSaveAsItWas) {
  SeedBulk(3000);
  ASSERT_TRUE(Save());
  const std::map<std::string, std::string> saved = FolderFiles(folder_);
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "force");
    EXPECT_EQ(
        SaveInChild(!merge, merge,
                    {.fault = FaultFileSystem::Fault::kKill, .budget = 200'000, .suffix = ".log"}),
        kKilledStatus);
    EXPECT_EQ(FolderFiles(folder_), saved);
    EXPECT_TRUE(std::filesystem::exists(dir_.Path(".store.saving")));
  }
  {
    // What the finished save below must hold.
    Script("UPDATE group_review SET status = 'Fixed'");
    const Result<void> forced = Save(true);
    ASSERT_TRUE(forced) << forced.error().Message();
  }
  EXPECT_EQ(Names(dir_.Path("")), Beside());
  ExpectRestoresEverything(3000);
  EXPECT_EQ(One("SELECT count(*) FROM group_review WHERE status = 'Fixed'"), "3000");
}

// A folder given as a symlink is replaced where it lies: the link stays,
// the new store is made beside the real folder, nothing beside the link.
TEST_F(FolderPgTest, SymlinkedFolderIsReplacedWhereItLies) {
  SeedBulk(10);
  std::filesystem::create_directories(dir_.Path("real/store"));
  const std::string real = dir_.Path("real/store"), link = dir_.Path("link");
  std::filesystem::create_directory_symlink(real, link);
  ASSERT_TRUE(Make().Save(ctx_, link));
  const std::string old_identity = FolderFiles(real).at("IDENTITY");
  // The new folder takes the earlier one's mode, and where this process may
  // give files away its owner, for every file in it.
  ASSERT_EQ(::chmod(real.c_str(), 0750), 0);
  const bool give_away = ::geteuid() == 0;
  constexpr uid_t kOther = 65534;
  if (give_away) {
    for (const auto& entry : std::filesystem::directory_iterator(real))
      ASSERT_EQ(::chown(entry.path().c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown(real.c_str(), kOther, kOther), 0);
  }
  Script("UPDATE group_review SET status = 'Fixed'");
  const Result<void> forced = Make(true).Save(ctx_, link);
  ASSERT_TRUE(forced) << forced.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  if (give_away) {
    EXPECT_EQ(st.st_uid, kOther);
    for (const auto& entry : std::filesystem::directory_iterator(real)) {
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kOther) << entry.path();
    }
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), real);
  EXPECT_NE(FolderFiles(real).at("IDENTITY"), old_identity);
  EXPECT_EQ(Names(dir_.Path("real")), Beside());
  EXPECT_EQ(Names(dir_.Path("")), (std::set<std::string>{"real", "link"}));
  LoseEverything();
  const Result<void> restored = Make().RestoreMissing(ctx_, link);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(One("SELECT count(*) FROM group_review WHERE status = 'Fixed'"), "10");
}

// While a forced save stages, a second save and a restore of the folder are
// refused at once; while a restore runs, a forced save is. The run under
// way finishes as if alone.
TEST_F(FolderPgTest, RunsOnOneFolderAreKeptApart) {
  SeedBulk(3000);
  ASSERT_TRUE(Save());
  const std::string busy = "folder " + folder_ + " is in use by another save or restore";
  {
    ObservedDatabase observed(&db());
    observed.RunAtRow(std::string(kSaveReviewsQuery), 1500, [&] {
      for (bool merge : {false, true}) {
        const Result<void> second = Save(!merge, merge);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().Message(), busy);
      }
      const Result<void> restored = Restore();
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().Message(), busy);
    });
    const Result<void> forced = Save(true, false, &observed);
    ASSERT_TRUE(forced) << forced.error().Message();
  }
  LoseEverything();
  {
    ObservedDatabase observed(&db());
    observed.RunAtRow(std::string(kRestoreReviewsQuery), 1500, [&] {
      const Result<void> forced = Save(true);
      ASSERT_FALSE(forced);
      EXPECT_EQ(forced.error().Message(), busy);
    });
    const Result<void> restored = NewMigrator(ctx_, {WithDatabase(&observed), WithEnv(MapEnv({}))})
                                      .RestoreMissing(ctx_, folder_);
    ASSERT_TRUE(restored) << restored.error().Message();
  }
  EXPECT_EQ(Messages().back(), "Restored 3000 reviews and 3000 comments");
}

// Another program's store in the folder is refused by a forced and a merge
// save before the first query, and left byte for byte as it was.
TEST_F(FolderPgTest, ForeignStoreIsRefusedAndLeftAsItWas) {
  SeedBulk(10);
  {
    std::unique_ptr<Store> store = *Store::Open(folder_, {});
    for (int i = 0; i < 1000; ++i)
      ASSERT_TRUE(store->Put(Format("user/%04d", i), "someone else's", Durability::kBuffered));
    // A key among the review kinds does not make it a review store.
    ASSERT_TRUE(
        store->Put(StoreKey(ReviewStoreKind::kStoredReview, "x"), "?", Durability::kSynced));
  }
  const std::map<std::string, std::string> files = FolderFiles(folder_);
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "force");
    ObservedDatabase observed(&db());
    const Result<void> saved = Save(!merge, merge, &observed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(),
              "folder " + folder_ + " is not empty and holds no review store");
    EXPECT_TRUE(observed.Sent().empty());
    EXPECT_EQ(FolderFiles(folder_), files);
  }
}

// A folder that cannot be exchanged (a bind mount of itself, where this
// process may make one) is saved in place after a warning, and restores.
TEST_F(FolderPgTest, UnexchangeableFolderIsSavedInPlaceWithAWarning) {
  SeedBulk(10);
  ASSERT_TRUE(Save());
  if (::geteuid() != 0 || ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "needs to bind-mount a folder";
  const UnmountOnExit unmount{folder_};
  Script("UPDATE group_review SET status = 'Fixed'");
  const Result<void> forced = Save(true);
  ASSERT_TRUE(forced) << forced.error().Message();
  const std::vector<std::string> messages = Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "folder " + folder_ +
                          " cannot be replaced as a whole (it is a mount point): the earlier save "
                          "in it is not protected if this save fails"),
            messages.end());
  EXPECT_EQ(Names(dir_.Path("")), Beside());
  ExpectRestoresEverything(10);
  EXPECT_EQ(One("SELECT count(*) FROM group_review WHERE status = 'Fixed'"), "10");
}

// An earlier save written before saves recorded themselves, its log damaged
// inside: a restore refuses it, a forced save replaces it.
TEST_F(FolderPgTest, ForcedSaveReplacesADamagedOldSave) {
  SeedBulk(10);
  {
    std::unique_ptr<Store> store = *Store::Open(folder_, {});
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(store->Put(StoreKey(ReviewStoreKind::kRelation, Format("old-%03d", i)),
                             std::string(512, 'v'), Durability::kBuffered));
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    if (entry.path().extension() != ".log" || std::filesystem::file_size(entry.path()) == 0)
      continue;
    std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(entry.path()) / 2));
    f << std::string(64, '\xff');
  }
  const Result<void> refused = Restore();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("cannot open DB: Corruption: ", 0), 0u)
      << refused.error().Message();
  const Result<void> forced = Save(true);
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(StoredIds(ReviewStoreKind::kRelation).size(), 10u);
  ExpectRestoresEverything(10);
}

// A MANIFEST cut to half: the restore refuses the folder before the
// database is asked anything and every file of it stays as it was.
TEST_F(FolderPgTest, DamagedManifestIsRefusedAndLeftAsItWas) {
  SeedBulk(3000);
  ASSERT_TRUE(Save());
  LoseEverything();
  for (const auto& entry : std::filesystem::directory_iterator(folder_))
    if (entry.path().filename().string().starts_with("MANIFEST-"))
      std::filesystem::resize_file(entry.path(), std::filesystem::file_size(entry.path()) / 2);
  const std::map<std::string, std::string> files = FolderFiles(folder_);
  ObservedDatabase observed(&db());
  const Result<void> restored = NewMigrator(ctx_, {WithDatabase(&observed), WithEnv(MapEnv({}))})
                                    .RestoreMissing(ctx_, folder_);
  ASSERT_FALSE(restored);
  const std::string& message = restored.error().Message();
  // The cut manifest lists none of the save's table files.
  EXPECT_EQ(message.rfind("store " + folder_ + " holds no saved reviews: ", 0), 0u) << message;
  EXPECT_TRUE(observed.Sent().empty());
  EXPECT_EQ(FolderFiles(folder_), files);
  EXPECT_TRUE(Written().empty());
}

// A save killed inside its final flush (its "complete" entry is in the log,
// a table file half written and listed nowhere) restores everything; one
// killed part way through a batch, its log's last record torn, is reported
// as incomplete.
TEST_F(FolderPgTest, KilledFreshSavesRestoreOrAreIncomplete) {
  SeedBulk(3000);
  struct Case {
    std::string name;
    FaultFileSystem::Plan plan;
    bool restores;
  };
  const Case cases[] = {
      {"in the final flush",
       {.fault = FaultFileSystem::Fault::kKill, .budget = 1000, .suffix = ".sst", .skip_files = 1},
       true},
      {"mid-batch",
       {.fault = FaultFileSystem::Fault::kKill, .budget = 200'000, .suffix = ".log"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    EXPECT_EQ(SaveInChild(false, false, c.plan), kKilledStatus);
    LoseEverything();
    const Result<void> restored = Restore();
    if (c.restores) {
      ASSERT_TRUE(restored) << restored.error().Message();
      EXPECT_EQ(Messages().back(), "Restored 3000 reviews and 3000 comments");
    } else {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().Message(),
                "store " + folder_ + " is incomplete: the save that wrote it did not finish");
    }
  }
}

// A marks write cut short by a full disk after the commit leaves a torn
// last record in the log, which a whole replay refuses: the next restore
// drops it, finds nothing missing and writes the marks.
TEST_F(FolderPgTest, TornMarksWriteIsRepairedByTheNextRestore) {
  SeedBulk(3000);
  ASSERT_TRUE(Save());
  LoseEverything();
  const Result<void> cut =
      NewMigrator(
          ctx_,
          {WithDatabase(&db()), WithEnv(MapEnv({})),
           WithStoreFileSystem(Faulty(
               {.fault = FaultFileSystem::Fault::kNoSpace, .budget = 30'000, .suffix = ".log"}))})
          .RestoreMissing(ctx_, folder_);
  ASSERT_FALSE(cut);
  ExpectMarksNotWritten(cut, "IO error: No space left on device");
  ExpectActiveReviewsPerGroup(3000);
  const Result<std::unique_ptr<Store>> whole = Store::Open(
      folder_,
      {.create_if_missing = false, .log_recovery = LogRecovery::kWhole, .read_only = true});
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().Message().rfind("Corruption: ", 0), 0u) << whole.error().Message();

  ExpectNothingMissing();
  EXPECT_EQ(StoredIds(ReviewStoreKind::kRestoredMark).size(), 3000u);
}

// A full disk in a save into a new folder gives the store's error named
// with the step, and the folder is then refused as incomplete.
TEST_F(FolderPgTest, FullDiskGivesTheStoresErrorWithItsStep) {
  SeedBulk(3000);
  const std::string incomplete =
      "store " + folder_ + " is incomplete: the save that wrote it did not finish";
  struct Case {
    std::string name;
    uint64_t budget;
    std::string error;
    std::string refusal;  // the start of the restore's message
  };
  const Case cases[] = {
      {"at once", 0, "marking the save as started: IO error: No space left on device",
       "store " + folder_ + " holds no saved reviews: "},
      // A batch reaches the log at 1 MiB, among the comments here.
      {"among the comments", 100'000, "reading comments: IO error: No space left on device",
       incomplete},
  };
  // The stored reviews and comments of the bulk rows come to about 1 MiB,
  // and the comments' time (the clock's, with as many digits as it needs)
  // moves their size by some kilobytes: a text of its own that does not
  // compress puts the first full batch among the comments on every run.
  Script("UPDATE comments SET comment = comment || ' ' || md5(id)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    const Result<void> saved = MakeOn(db(), false, false,
                                      Faulty({.fault = FaultFileSystem::Fault::kNoSpace,
                                              .budget = c.budget,
                                              .suffix = ".log"}))
                                   .Save(ctx_, folder_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message().rfind(c.error, 0), 0u) << saved.error().Message();
    const Result<void> restored = Restore();
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().Message().rfind(c.refusal, 0), 0u) << restored.error().Message();
  }
}

// On a real file system that fills up (a small memory file system, where
// this process may mount one): a forced save that does not fit gives the
// store's error with its step and says the earlier save is kept, which it
// is, and a restore with no byte free fails only its marks write. The store
// library's own log file, written again after a failed write, would abort
// the process on its assertion.
TEST_F(FolderPgTest, RealFullDiskKeepsTheEarlierSave) {
  const std::string small = dir_.Path("small");
  std::filesystem::create_directory(small);
  if (::geteuid() != 0 || ::mount("rv-test", small.c_str(), "tmpfs", 0, "size=8m") != 0)
    GTEST_SKIP() << "needs to mount a small file system";
  const UnmountOnExit unmount{small};
  const std::string folder = small + "/store";
  SeedBulk(3000);
  ASSERT_TRUE(Make().Save(ctx_, folder));
  const std::map<std::string, std::string> saved = FolderFiles(folder);
  // Comment text gzip cannot shrink to fit beside the earlier store.
  Script(
      "INSERT INTO comments (id, ref, comment, create_ts) SELECT 'big-' || g, 'occ-00001', "
      "(SELECT string_agg(md5(random()::text || g || k), '') FROM generate_series(1, 256) k), "
      "now() FROM generate_series(1, 2000) g");
  const Result<void> forced = Make(true).Save(ctx_, folder);
  ASSERT_FALSE(forced);
  const std::string& message = forced.error().Message();
  EXPECT_EQ(message.rfind("reading comments: IO error: No space left on device", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with("; the earlier save in " + folder + " is kept")) << message;
  EXPECT_EQ(FolderFiles(folder), saved);
  EXPECT_EQ(Names(small), (std::set<std::string>{"store", ".store.lock"}));

  // Not a byte free: the restore reads the folder, commits, and fails to
  // write its marks; once there is room the next restore writes them.
  LoseEverything();
  {
    std::ofstream filler(small + "/filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  const Result<void> restored = Make().RestoreMissing(ctx_, folder);
  ASSERT_FALSE(restored);
  ExpectMarksNotWritten(restored, "IO error: No space left on device");
  ExpectActiveReviewsPerGroup(3000);
  std::filesystem::remove(small + "/filler");
  const Result<void> repaired = Make().RestoreMissing(ctx_, folder);
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_EQ(Messages().back(), "Restored 0 reviews and 0 comments");
}

// A folder the restore cannot write its marks into is refused before the
// database is asked anything: read-only media where this process may mount
// one, a folder without write permission otherwise.
TEST_F(FolderPgTest, ReadOnlyFolderIsRefusedBeforeTheDatabase) {
  SeedBulk(10);
  ASSERT_TRUE(Save());
  LoseEverything();
  const bool mounted =
      ::geteuid() == 0 && ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (mounted) {
    ASSERT_EQ(::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);
  } else if (::geteuid() == 0) {
    GTEST_SKIP() << "root may write any folder and cannot mount one read-only here";
  } else {
    ASSERT_EQ(::chmod(folder_.c_str(), 0555), 0);
  }
  const std::map<std::string, std::string> files = FolderFiles(folder_);
  ObservedDatabase observed(&db());
  const Result<void> restored = NewMigrator(ctx_, {WithDatabase(&observed), WithEnv(MapEnv({}))})
                                    .RestoreMissing(ctx_, folder_);
  EXPECT_EQ(FolderFiles(folder_), files);
  if (mounted) {
    EXPECT_EQ(::umount(folder_.c_str()), 0);
  } else {
    ::chmod(folder_.c_str(), 0755);
  }
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message(),
            "cannot restore from " + folder_ +
                ": the folder is read-only, and a restore writes its marks into it");
  EXPECT_TRUE(observed.Sent().empty());
  EXPECT_TRUE(Written().empty());
}

// The save of FolderPgTest::SaveInChild, run only in the process it starts.
TEST(ChildSave, Run) {
  const char* url = std::getenv("RV_CHILD_SAVE_URL");
  if (url == nullptr) GTEST_SKIP() << "run by FolderPgTest::SaveInChild";
  const std::string folder = std::getenv("RV_CHILD_SAVE_FOLDER");
  int force = 0, merge = 0, kill = 0, skip_files = 0;
  unsigned long long budget = 0;
  char suffix[16] = "";
  std::sscanf(std::getenv("RV_CHILD_SAVE_MODE"), "%d %d", &force, &merge);
  std::sscanf(std::getenv("RV_CHILD_SAVE_FAULT"), "%d %llu %d %15s", &kill, &budget, &skip_files,
              suffix);
  const Context ctx = Context::Background();
  Result<std::unique_ptr<sql::Database>> pool = sql::OpenPostgres(ctx, url);
  if (!pool) {
    std::fprintf(stderr, "child save: %s\n", pool.error().Message().c_str());
    ::_exit(2);
  }
  auto fs = std::make_shared<FaultFileSystem>(FaultFileSystem::Plan{
      .fault = kill ? FaultFileSystem::Fault::kKill : FaultFileSystem::Fault::kNoSpace,
      .budget = budget,
      .suffix = suffix,
      .skip_files = skip_files});
  const Result<void> saved =
      NewMigrator(ctx, {WithOverwrite(force != 0), WithMerge(merge != 0), WithDatabase(pool->get()),
                        WithStoreFileSystem(fs), WithEnv(MapEnv({}))})
          .Save(ctx, folder);
  if (!saved) std::fprintf(stderr, "child save: %s\n", saved.error().Message().c_str());
  ::_exit(saved ? 0 : 1);
}

// The folder's guards: the user's own files in it and in what a save left
// beside it, a store that cannot be read, a merge into a missing folder,
// and the lock between two users' runs.

// Every entry below a folder, a subfolder as its name and "/", a file with
// its size and a hash of its bytes (short enough to read in a failure).
std::map<std::string, std::string> TreeFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = std::filesystem::relative(entry.path(), folder).string();
    if (entry.is_directory()) {
      files[name + "/"] = "";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    files[name] = Format("%d bytes, hash %x", bytes.size(), std::hash<std::string>()(bytes));
  }
  return files;
}

// True when a user other than the owner may pass through every folder above
// `path`.
bool OthersCanReach(const std::string& path) {
  for (std::filesystem::path p = std::filesystem::path(path).parent_path();; p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) return true;
  }
}

// A process of another user that takes the folder's lock and holds it until
// this ends: this program run again for ChildLock alone, which becomes that
// user before it takes the lock and reports how it went.
class LockOfAnotherUser {
 public:
  LockOfAnotherUser(const std::string& folder, const struct passwd& user) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    std::string folder_var = "RV_CHILD_LOCK_FOLDER=" + folder;
    std::string run_var = Format("RV_CHILD_LOCK_RUN=%d %d %d %d", int(user.pw_uid),
                                 int(user.pw_gid), report[1], hold[0]);
    char* env[] = {folder_var.data(), run_var.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::fcntl(report[1], F_SETFD, 0);
      ::fcntl(hold[0], F_SETFD, 0);
      ::execle("/proc/self/exe", "child", "--gtest_filter=ChildLock.Run", "--gtest_brief=1",
               nullptr, env);
      ::_exit(127);
    }
    ::close(report[1]);
    ::close(hold[0]);
    release_ = hold[1];
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') outcome_ += c;
    ::close(report[0]);
  }
  ~LockOfAnotherUser() {
    if (release_ >= 0) ::close(release_);
    int status = 0;
    if (pid_ > 0) {
      EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    }
  }
  LockOfAnotherUser(const LockOfAnotherUser&) = delete;
  LockOfAnotherUser& operator=(const LockOfAnotherUser&) = delete;
  // "locked", or the message of the refusal.
  const std::string& Outcome() const { return outcome_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  std::string outcome_;
};

class FolderGuardPgTest : public FolderPgTest {
 protected:
  // The messages of a forced and of a merge save of the folder, each
  // refused before anything is sent to the database and leaving the
  // folder, and what is beside it, as it was.
  std::vector<std::string> RefusedReplacements() {
    std::vector<std::string> messages;
    const std::map<std::string, std::string> before = TreeFiles(dir_.Path(""));
    for (bool merge : {false, true}) {
      SCOPED_TRACE(merge ? "merge" : "force");
      ObservedDatabase observed(&db());
      const Result<void> saved = Save(!merge, merge, &observed);
      EXPECT_FALSE(saved);
      messages.push_back(saved ? "saved" : saved.error().Message());
      EXPECT_TRUE(observed.Sent().empty());
      EXPECT_EQ(TreeFiles(dir_.Path("")), before);
    }
    return messages;
  }
};

// A forced or a merge save that exchanges the folder would take the user's
// own files kept in it away with the earlier store: it is refused before
// its first query, naming the entry, and the folder stays as it was. Once
// they are moved out the store is replaced.
TEST_F(FolderGuardPgTest, UsersFilesInTheFolderRefuseItsReplacement) {
  SeedBulk(10);
  ASSERT_TRUE(Save());
  struct Case {
    std::string name;
    std::function<void(const std::string& folder)> add;
    std::string entry;  // what the refusal names, and the test removes
  };
  const std::vector<Case> cases = {
      {"a file", [](const std::string& f) { std::ofstream(f + "/sha256sums") << "0a1b  store\n"; },
       "sha256sums"},
      {"a subfolder",
       [](const std::string& f) {
         std::filesystem::create_directory(f + "/notes");
         std::ofstream(f + "/notes/000001.sst") << "restore on Monday";
       },
       "notes"},
      {"a notes.log", [](const std::string& f) { std::ofstream(f + "/notes.log") << "saved\n"; },
       "notes.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.add(folder_);
    for (const std::string& message : RefusedReplacements()) {
      EXPECT_EQ(message, "folder " + folder_ + " holds \"" + c.entry +
                             "\", which the store did not make: move it out of the folder");
    }
    std::filesystem::remove_all(folder_ + "/" + c.entry);
  }
  Script("UPDATE group_review SET status = 'Fixed'");
  const Result<void> forced = Save(true);
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(Names(dir_.Path("")), Beside());
  ExpectRestoresEverything(10);
  EXPECT_EQ(One("SELECT count(*) FROM group_review WHERE status = 'Fixed'"), "10");
}

// Where the folder cannot be exchanged (a bind mount of itself, where this
// process may make one) the save writes in place, which keeps the user's
// files: it is not refused.
TEST_F(FolderGuardPgTest, UsersFilesStayThroughAnInPlaceSave) {
  SeedBulk(10);
  ASSERT_TRUE(Save());
  std::ofstream(folder_ + "/sha256sums") << "0a1b  store\n";
  if (::geteuid() != 0 || ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "needs to bind-mount a folder";
  const UnmountOnExit unmount{folder_};
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "force");
    const Result<void> saved = Save(!merge, merge);
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(FolderFiles(folder_).at("sha256sums"), "0a1b  store\n");
  }
}

// What an earlier save left beside the folder is cleared only while it
// holds the store's files alone: a user's file put into it refuses the
// save, named, and stays; once it is moved out the save clears the rest.
TEST_F(FolderGuardPgTest, LeftoverWithAUsersFileIsRefusedAndKept) {
  SeedBulk(10);
  ASSERT_TRUE(Save());
  for (const std::string leftover : {".store.removing", ".store.saving"}) {
    SCOPED_TRACE(leftover);
    // What a killed save leaves there: a store of a save's.
    std::filesystem::copy(folder_, dir_.Path(leftover));
    std::ofstream(dir_.Path(leftover) + "/notes.txt") << "mine";
    for (const std::string& message : RefusedReplacements()) {
      EXPECT_EQ(message, "folder " + dir_.Path(leftover) +
                             ", left by an earlier save, holds \"notes.txt\", which the store did "
                             "not make: remove it or move it away");
    }
    std::filesystem::remove(dir_.Path(leftover) + "/notes.txt");
    const Result<void> forced = Save(true);
    ASSERT_TRUE(forced) << forced.error().Message();
    EXPECT_EQ(Names(dir_.Path("")), Beside());
  }
  ExpectRestoresEverything(10);
}

// A store that cannot be read at all may be a damaged save or another
// program's: a forced or a merge save refuses it, naming the step and the
// way out, and leaves it as it was.
TEST_F(FolderGuardPgTest, UnreadableStoreIsRefusedWithTheWayOut) {
  SeedBulk(10);
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  auto each_file = [&](const std::string& prefix,
                       const std::function<void(const std::string&)>& f) {
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix) || name.ends_with(prefix)) f(entry.path().string());
    }
  };
  const std::vector<Case> cases = {
      {"CURRENT names a missing manifest",
       [&] { std::ofstream(folder_ + "/CURRENT", std::ios::trunc) << "MANIFEST-999999\n"; }},
      {"a table file is missing",
       [&] { each_file(".sst", [](const std::string& p) { std::filesystem::remove(p); }); }},
      {"the manifest is overwritten",
       [&] {
         each_file("MANIFEST-", [](const std::string& p) {
           std::ofstream(p, std::ios::trunc) << std::string(4096, '\x5a');
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    ASSERT_TRUE(Save());
    c.damage();
    for (const std::string& message : RefusedReplacements()) {
      const std::string start =
          "cannot replace " + folder_ + ": the store in " + folder_ + " cannot be read (";
      const std::string end =
          "): it may be damaged or another program's; remove or move it, then save again";
      EXPECT_EQ(message.rfind(start, 0), 0u) << message;
      EXPECT_TRUE(message.ends_with(end)) << message;
      // The store's own words stand between them.
      EXPECT_GT(message.size(), start.size() + end.size()) << message;
    }
  }
}

// A FIFO named as a store file (a log the store's open would replay, and
// wait on for good) refuses a forced and a merge save and a restore before
// anything is sent to the database, naming it, and stays where it is.
TEST_F(FolderGuardPgTest, FifoNamedAsAStoreFileIsRefusedWithoutWaiting) {
  SeedBulk(10);
  ASSERT_TRUE(Save());
  const std::string fifo = folder_ + "/000097.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string named = "folder " + folder_ +
                            " holds \"000097.log\", which is named as a store file but is not a "
                            "regular file: move it out of the folder";
  const std::string unreadable = "cannot replace " + folder_ + ": the store in " + folder_ +
                                 " cannot be read (" + named +
                                 "): it may be damaged or another program's; remove or move it, "
                                 "then save again";
  struct Case {
    std::string name;
    std::function<Result<void>(sql::Database* on)> run;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"forced save", [&](sql::Database* on) { return Save(true, false, on); }, unreadable},
      {"merge save", [&](sql::Database* on) { return Save(false, true, on); }, unreadable},
      {"restore",
       [&](sql::Database* on) { return Make(false, false, on).RestoreMissing(ctx_, folder_); },
       "cannot open DB: " + named},
  };
  const std::set<std::string> names = Names(folder_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObservedDatabase observed(&db());
    const Result<void> run = c.run(&observed);
    EXPECT_EQ(run ? "done" : run.error().Message(), c.refused);
    EXPECT_TRUE(observed.Sent().empty());
    EXPECT_EQ(Names(folder_), names);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  }
  std::filesystem::remove(fifo);
  ExpectRestoresEverything(10);
}

// A file the user puts into the folder while a forced save stages goes
// with the earlier store, which it then keeps from being removed: the
// warning says where it is now, and once it is moved out the next save
// removes the rest.
TEST_F(FolderGuardPgTest, UsersFilePutInDuringASaveIsNamedWhereItWent) {
  SeedBulk(10);
  ASSERT_TRUE(Save());
  const std::string removing = dir_.Path(".store.removing");
  {
    ObservedDatabase observed(&db());
    observed.RunAtRow(std::string(kSaveReviewsQuery), 5,
                      [&] { std::ofstream(folder_ + "/notes.txt") << "mine"; });
    const Result<void> forced = Save(true, false, &observed);
    ASSERT_TRUE(forced) << forced.error().Message();
  }
  const std::vector<std::string> messages = Messages();
  const std::string warning =
      "the earlier save cannot be removed: \"notes.txt\", put into " + folder_ +
      " during the save, is now in " + removing +
      " with the earlier store: move it out; the next save removes the rest";
  EXPECT_NE(std::find(messages.begin(), messages.end(), warning), messages.end());
  EXPECT_EQ(FolderFiles(removing).at("notes.txt"), "mine");
  EXPECT_TRUE(std::filesystem::exists(removing + "/CURRENT"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/notes.txt"));
  ExpectRestoresEverything(10);

  std::filesystem::rename(removing + "/notes.txt", dir_.Path("notes.txt"));
  const Result<void> forced = Save(true);
  ASSERT_TRUE(forced) << forced.error().Message();
  std::set<std::string> beside = Beside();
  beside.insert("notes.txt");
  EXPECT_EQ(Names(dir_.Path("")), beside);
}

// The empty folders of an exchange trial that a killed save left beside
// the folder go with the next save; one that holds anything stays.
TEST_F(FolderGuardPgTest, EmptyExchangeTrialsAreRemovedByTheNextSave) {
  SeedBulk(10);
  ASSERT_TRUE(Save());
  for (const char* name :
       {".store.exchange-Ab3xYz", ".store.exchange-Q9q9q9", ".store.exchange-full01"})
    std::filesystem::create_directory(dir_.Path(name));
  std::ofstream(dir_.Path(".store.exchange-full01/mine")) << "kept";
  const Result<void> forced = Save(true);
  ASSERT_TRUE(forced) << forced.error().Message();
  std::set<std::string> beside = Beside();
  beside.insert(".store.exchange-full01");
  EXPECT_EQ(Names(dir_.Path("")), beside);
  EXPECT_EQ(FolderFiles(dir_.Path(".store.exchange-full01")).at("mine"), "kept");
  ExpectRestoresEverything(10);
}

// A merge into a folder that is not there fails at its open and leaves
// nothing beside the mistyped path, as a restore does.
TEST_F(FolderGuardPgTest, MergeIntoAMissingFolderLeavesNoLockFile) {
  struct Case {
    std::string name;
    std::function<Result<void>()> run;
  };
  const std::vector<Case> cases = {
      {"merge", [&] { return Save(false, true); }},
      {"force and merge", [&] { return Save(true, true); }},
      {"restore", [&] { return Restore(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> run = c.run();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Message().rfind("cannot open DB: ", 0), 0u) << run.error().Message();
    EXPECT_TRUE(Names(dir_.Path("")).empty());
  }
}

// Two users' runs on one folder are kept apart where one of them cannot
// open the lock file (none is there and the parent is not theirs to write,
// or it is the other user's, readable by its owner alone): both meet on
// the folder's own descriptor, whichever comes first. A run that can open
// neither is refused. Root may open any file, so the other side runs as
// another user.
TEST_F(FolderGuardPgTest, OtherUsersRunsOnTheFolderAreKeptApart) {
  const struct passwd* found = ::getpwnam("nobody");
  if (::geteuid() != 0 || found == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  const struct passwd nobody = *found;
  if (!OthersCanReach(dir_.str()))
    GTEST_SKIP() << "the folders above the test's folder are closed to other users";
  SeedBulk(10);
  ASSERT_TRUE(Save());
  // A parent the other user may not write.
  ASSERT_EQ(::chmod(dir_.Path("").c_str(), 0755), 0);
  const std::string lock_file = dir_.Path(".store.lock");
  const std::string busy = "folder " + folder_ + " is in use by another save or restore";
  struct Case {
    std::string name;
    bool lock_file;  // root's lock file, 0600, is there; else there is none
  };
  const Case cases[] = {{"no lock file", false}, {"root's 0600 lock file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepare = [&] {
      std::filesystem::remove(lock_file);
      if (!c.lock_file) return;
      const int fd = ::open(lock_file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_EQ(::chmod(lock_file.c_str(), 0600), 0);
    };
    // The other user's run first: root's forced save is refused while it
    // holds the lock, and runs once it is gone.
    prepare();
    {
      const LockOfAnotherUser other(folder_, nobody);
      ASSERT_EQ(other.Outcome(), "locked");
      ObservedDatabase observed(&db());
      const Result<void> forced = Save(true, false, &observed);
      EXPECT_EQ(forced ? "saved" : forced.error().Message(), busy);
      EXPECT_TRUE(observed.Sent().empty());
    }
    ASSERT_TRUE(Save(true));
    // Root's save first: the other user's lock is refused while it runs,
    // and the save finishes as if alone.
    prepare();
    ObservedDatabase observed(&db());
    observed.RunAtRow(std::string(kSaveReviewsQuery), 5, [&] {
      const LockOfAnotherUser other(folder_, nobody);
      EXPECT_EQ(other.Outcome(), busy);
    });
    const Result<void> forced = Save(true, false, &observed);
    ASSERT_TRUE(forced) << forced.error().Message();
  }
  // Neither the lock file nor the folder: the other user's run is refused.
  std::filesystem::remove(lock_file);
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  {
    const LockOfAnotherUser other(folder_, nobody);
    EXPECT_EQ(other.Outcome(),
              "folder " + folder_ + " cannot be locked against other saves and restores: open " +
                  lock_file + ": Permission denied; open " + folder_ + ": Permission denied");
  }
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  ExpectRestoresEverything(10);
}

// The lock of LockOfAnotherUser, taken only in the process it starts: the
// process becomes the user, takes the lock, writes how that went as one
// line to the report descriptor and holds the lock until the hold
// descriptor reaches its end.
TEST(ChildLock, Run) {
  const char* folder = std::getenv("RV_CHILD_LOCK_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "run by LockOfAnotherUser";
  int uid = 0, gid = 0, report = -1, hold = -1;
  std::sscanf(std::getenv("RV_CHILD_LOCK_RUN"), "%d %d %d %d", &uid, &gid, &report, &hold);
  std::string outcome;
  std::optional<FolderLock> lock;
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    outcome = "cannot become the other user";
  } else if (Result<FolderLock> taken = FolderLock::Take(folder, folder)) {
    lock.emplace(*std::move(taken));
    outcome = "locked";
  } else {
    outcome = taken.error().Message();
  }
  outcome += '\n';
  (void)!::write(report, outcome.data(), outcome.size());
  ::close(report);
  char c;
  while (::read(hold, &c, 1) > 0) {
  }
  ::_exit(0);
}

}  // namespace
}  // namespace rv::migrate::testing
