// The base fixture of the migration's tests against PostgreSQL: the
// fixture database with a store folder, seeding helpers for the rows a save
// reads, readers of the tables and of the store afterwards, and a run's
// log. RestorePgTest (restore_pg_fixture.h) builds on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "migrate/migrator.h"
#include "migrate/records.h"
#include "migrate/store.h"
#include "support/captured_log.h"
#include "support/pg_fixture.h"
#include "support/temp_folder.h"

namespace rv::migrate::testing {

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
  std::vector<std::string> Messages() const { return test_support::LogMessages(log_.Text()); }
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
  test_support::TempFolder dir_{"rv-migrate"};
  const std::string folder_ = dir_.Path("store");
};

}  // namespace rv::migrate::testing
