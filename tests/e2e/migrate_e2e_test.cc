// migrate save and migrate restore run as an operator runs them, against
// the test PostgreSQL where they need a database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "e2e/run_binary.h"
#include "support/pg_fixture.h"

namespace rv::e2e {
namespace {

namespace fs = std::filesystem;

// How often part occurs in text.
size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MigrateE2E : public test_support::PgTest {
 protected:
  RunResult Run(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    return RunReviewer(args, home_, RunOptions{.env = std::move(env)});
  }
  std::string One(const std::string& query) {
    auto rows = db().Query(ctx_, query, {});
    if (!rows) return "error: " + rows.error().Message();
    auto more = (*rows)->Next();
    if (!more || !*more) return "no row";
    return std::string((*rows)->Column(0).value_or("NULL"));
  }

  TestDir dir_;
  std::string home_ = dir_.Fresh();
  std::string folder_ = (dir_.path() / "store").string();
};

TEST_F(MigrateE2E, SaveThenRestoreAroundAMigration) {
  Script(
      "INSERT INTO snapshots (id, container, name, create_ts, created_by) VALUES ('s1', "
      "  '3f1e6a3c-0000-4000-8000-000000000001', 's1', '2024-03-01', 'seed');"
      "INSERT INTO marker_occurrences (id, snapshot_id, invariant, marker_id) VALUES "
      "  ('o1', 's1', 'inv-1', 'm1'), ('o2', 's1', 'inv-2', 'm2');"
      "INSERT INTO group_review (created_from, group_ref, container, status, is_active, "
      "  create_ts, created_by) VALUES ('a', 'inv-1', '3f1e6a3c-0000-4000-8000-000000000001', "
      "  'Confirmed', true, '2024-03-01 10:00:00.5+02', 'ann'),"
      "  ('b', 'inv-2', '3f1e6a3c-0000-4000-8000-000000000001', 'Fixed', true, '2024-03-02', "
      "  'bob');"
      "INSERT INTO comments (id, ref, comment, create_ts) VALUES ('k1', 'o1', 'first <&>', "
      "  '2024-03-03'), ('k2', 'o2', 'second', '2024-03-04')");
  const std::string& url = database_.url;
  RunResult saved = Run({"migrate", "save", "--pg", url, folder_});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const std::string save_out = saved.out + saved.err;
  for (const char* line :
       {"Storing reviews", "Stored 2 reviews", "Storing comments", "Stored 2 comments",
        "Storing comment-marker relation", "Stored 2 comment-marker relations",
        "Storing review information is completed"}) {
    EXPECT_TRUE(Has(save_out, line)) << line << "\n" << save_out;
  }

  // A second save needs force; force with merge merges.
  RunResult again = Run({"migrate", "save", "--pg", url, folder_});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Has(again.err + again.out, "cannot open DB: Invalid argument: ")) << again.err;
  RunResult merged = Run({"migrate", "save", "--force", "--merge", "--pg", url, folder_});
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(Count(merged.out + merged.err, "Merge strategy will be used"), 1u) << merged.err;
  EXPECT_TRUE(Has(merged.out + merged.err, "Stored 0 comments"));

  Script(
      "DELETE FROM group_review WHERE group_ref = 'inv-1';"
      "UPDATE group_review SET is_active = false WHERE group_ref = 'inv-2';"
      "DELETE FROM comments WHERE id = 'k1'");
  RunResult restored = Run({"migrate", "restore", "--pg", url, folder_});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_TRUE(Has(restored.out + restored.err, "Restoring reviews"));
  EXPECT_TRUE(Has(restored.out + restored.err, "Restored 2 reviews and 1 comments"))
      << restored.out + restored.err;
  EXPECT_EQ(One("SELECT string_agg(group_ref || ':' || created_from || ':' || create_ts::text, "
                "',' ORDER BY group_ref) FROM group_review WHERE is_active"),
            "inv-1:a:2024-03-01 08:00:00.5+00,inv-2:b:2024-03-02 00:00:00+00");
  EXPECT_EQ(One("SELECT comment || ':' || ref FROM comments WHERE id <> 'k2'"), "first <&>:o1");

  RunResult second = Run({"migrate", "restore", "--pg", url, folder_});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(Has(second.out + second.err, "Restored 0 reviews and 0 comments"));
  EXPECT_EQ(One("SELECT count(*) FROM group_review"), "3");
  EXPECT_EQ(One("SELECT count(*) FROM comments"), "2");
}

// Rows that break off part way end the save with exit status 1 and the
// row-read error; a restore refuses the folder that save left, exit status
// 1, before it writes anything.
TEST_F(MigrateE2E, RowsBreakingOffFailTheSave) {
  Script(R"(
    CREATE OR REPLACE FUNCTION rv_e2e_fail_at(id text, at text) RETURNS text AS $$
    BEGIN
      IF id = at THEN RAISE EXCEPTION 'row % is broken', id; END IF;
      RETURN id;
    END $$ LANGUAGE plpgsql;
    INSERT INTO comments (id, ref, create_ts) SELECT 'c-' || g, 'o', now()
      FROM generate_series(1000, 3000) g;
    ALTER TABLE comments RENAME TO comments_data;
    CREATE VIEW comments AS SELECT rv_e2e_fail_at(id, 'c-2500') AS id, comment, ref, create_ts,
      update_ts, created_by, cr_by_id FROM comments_data;
  )");
  RunResult saved = Run({"migrate", "save", "--pg", database_.url, folder_});
  Script(
      "DROP VIEW comments; ALTER TABLE comments_data RENAME TO comments; "
      "DROP FUNCTION rv_e2e_fail_at");
  EXPECT_EQ(saved.status, 1);
  EXPECT_TRUE(Has(saved.err + saved.out, "cannot scan comment: ERROR:  row c-2500 is broken"))
      << saved.err;
  EXPECT_FALSE(Has(saved.err + saved.out, "Stored 0 comments"));

  RunResult restored = Run({"migrate", "restore", "--pg", database_.url, folder_});
  EXPECT_EQ(restored.status, 1);
  EXPECT_TRUE(Has(restored.err + restored.out,
                  "store " + folder_ + " is incomplete: the save that wrote it did not finish"))
      << restored.err;
  EXPECT_FALSE(Has(restored.err + restored.out, "Restoring reviews")) << restored.out;
  EXPECT_EQ(One("SELECT count(*) FROM comments"), "2001");
}

// What stands in the place of the lock file or of a store file and is no
// regular file is refused before the run writes anything, exit 1, with the
// refusal as its error line; a link's target is not made, and a FIFO does
// not hold the run up (the runner's time limit would end it).
TEST_F(MigrateE2E, NoRegularFileWhereTheRunOpensOneIsRefused) {
  const std::string& url = database_.url;
  const std::string lock_file = (dir_.path() / ".store.lock").string();
  const std::string made = (dir_.path() / "made").string();
  const std::string fifo = folder_ + "/000097.log";
  const std::string not_locked = "folder " + folder_ +
                                 " cannot be locked against other saves and restores: lock file " +
                                 lock_file + " is not a regular file";
  const std::string fifo_named = "cannot open DB: folder " + folder_ +
                                 " holds \"000097.log\", which is named as a store file but is "
                                 "not a regular file: move it out of the folder";
  struct Case {
    std::string name;
    std::function<void()> place;
    std::vector<std::string> args;
    std::string error;
    std::function<void()> remove;
  };
  const std::vector<Case> cases = {
      {"a dangling link as the lock file",
       [&] { fs::create_symlink(made, lock_file); },
       {"migrate", "save", "--force", "--pg", url, folder_},
       not_locked,
       [&] { fs::remove(lock_file); }},
      {"a FIFO as the lock file of a restore",
       [&] { ASSERT_EQ(::mkfifo(lock_file.c_str(), 0644), 0); },
       {"migrate", "restore", "--pg", url, folder_},
       not_locked,
       [&] { fs::remove(lock_file); }},
      {"a FIFO named as a log of the store",
       [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0); },
       {"migrate", "restore", "--pg", url, folder_},
       fifo_named,
       [&] { fs::remove(fifo); }},
      {"a FIFO named as a log of the store a forced save replaces",
       [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0); },
       {"migrate", "save", "--force", "--pg", url, folder_},
       fifo_named,
       [&] { fs::remove(fifo); }},
  };
  RunResult saved = Run({"migrate", "save", "--pg", url, folder_});
  ASSERT_EQ(saved.status, 0) << saved.err;
  fs::remove(lock_file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.place();
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "Failed with error:reviewer failed: " + c.error + "\n")) << r.err;
    EXPECT_FALSE(fs::exists(made));
    c.remove();
  }
  RunResult restored = Run({"migrate", "restore", "--pg", url, folder_});
  EXPECT_EQ(restored.status, 0) << restored.err;
}

// The rows that need no database.
TEST(MigrateCommandE2E, OptionsVariableAndFolder) {
  TestDir dir;
  const std::string home = dir.Fresh();
  const std::string folder = (dir.path() / "store").string();
  const std::string nowhere = "host=/nonexistent-rv-folder dbname=x";
  struct Case {
    std::vector<std::string> args;
    std::string variable;  // TROVIR_NO_REVIEW_SAVE, unset when empty
    int status;
    std::string output;  // part of stdout or stderr
  };
  const Case cases[] = {
      {{"migrate", "save", "--pg", nowhere}, "", 1, "missing output file"},
      {{"migrate", "restore", "--pg", nowhere, ""}, "true", 1, "missing output file"},
      {{"migrate", "save", "--pg", nowhere, folder}, "TrUe", 0, ""},
      {{"migrate", "restore", "--pg", nowhere, folder}, "True", 0, ""},
      {{"migrate", "save", "--pg", nowhere, folder}, "1", 1, "failed to connect: "},
      {{"migrate", "save", "--pg", nowhere, folder}, "yes", 1, "failed to connect: "},
      {{"migrate", "restore", "--force", folder}, "", 1, "Incorrect Usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("%s %s", c.args[1], c.variable));
    std::vector<std::pair<std::string, std::string>> env;
    if (!c.variable.empty()) env.emplace_back("TROVIR_NO_REVIEW_SAVE", c.variable);
    RunResult r = RunReviewer(c.args, home, RunOptions{.env = env});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Has(r.out + r.err, c.output)) << r.out << r.err;
    EXPECT_FALSE(fs::exists(folder));
  }
}

// A mistyped URL is read as keywords and fails its parse before any
// connection is tried, so no database is needed: the password is in
// nothing the run prints or logs.
TEST(MigrateCommandE2E, MistypedUrlKeepsThePasswordOutOfOutputAndLog) {
  TestDir dir;
  const std::string folder = (dir.path() / "store").string();
  const std::string urls[] = {
      "postgres-x://rv:Secret@127.0.0.1:5432/db",
      "postgresq://rv:Secret@127.0.0.1:5432/db",
      "postgresql:/rv:Secret@127.0.0.1:5432/db",
      " postgresql://rv:Secret@127.0.0.1:5432/db",
      // A mistyped text after a first word that reads well.
      "host=h postgres-x://rv:Secret@h/db",
      "host=/x rv:Secret@h",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const std::string home = dir.Fresh();
    const std::string log = home + "/run.log";
    RunResult r = RunReviewer({"--log-file", log, "migrate", "save", "--pg", url, folder}, home);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "failed to parse connection config: missing \"=\" after ")) << r.err;
    EXPECT_TRUE(Has(r.err, "missing \"=\" after a word of the connection text")) << r.err;
    // The run wrote the log file it was given.
    EXPECT_TRUE(Has(r.log, "Log file location " + log)) << r.log;
    EXPECT_FALSE(Has(r.out, "Secret")) << r.out;
    EXPECT_FALSE(Has(r.err, "Secret")) << r.err;
    EXPECT_FALSE(Has(r.log, "Secret")) << r.log;
    EXPECT_FALSE(fs::exists(folder));
  }
}

}  // namespace
}  // namespace rv::e2e
