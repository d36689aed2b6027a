// The fixture of the restore's tests against PostgreSQL, over
// MigratePgTest: groups seeded in bulk, what a migration loses, and checks
// of a restore that changes nothing or finds nothing missing.
// MarksDatabasePgTest and FolderPgTest (folder_pg_fixture.h) build on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "migrate/records.h"
#include "support/migrate/migrate_pg_fixture.h"
#include "support/migrate/pg_scripts.h"

namespace rv::migrate::testing {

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

}  // namespace rv::migrate::testing
