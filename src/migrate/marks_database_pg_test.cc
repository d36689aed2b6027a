// The restored-comment marks and the database they hold for, against a
// real PostgreSQL: restores into a second database, a second save restored
// there, saves that keep or clear the marks' database, a role without the server's system
// identifier, and a database renamed or made again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "migrate/records.h"
#include "sql/postgres.h"
#include "support/migrate/pg_scripts.h"
#include "support/migrate/restore_pg_fixture.h"
#include "support/pg_fixture.h"

namespace rv::migrate::testing {
namespace {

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

// A second save of the first database, forced over the folder or made in
// a new one, restored into the other database after the first save was:
// each comment the other database holds under an identifier of the first
// save is found by its group, author, creation time and text, also where
// the first restore put it on another occurrence of its group, and is not
// inserted again; comments deleted from the other database in between come
// back once, those of one text by other authors or at other times each on
// its own; the restore after that adds nothing either.
TEST_F(MarksDatabasePgTest, SecondSaveRestoredIntoTheOtherDatabaseAddsNoComment) {
  constexpr int kGroups = 40;
  const std::string same_text =
      "INSERT INTO marker_occurrences (id, snapshot_id, invariant, marker_id) VALUES "
      "('occ-00001-b', 'bulk', 'inv-1', 'marker')";
  struct Row {
    std::string name;
    bool new_folder;  // else the second save is forced over the first one's folder
  };
  const Row rows[] = {{"forced over the folder", false}, {"into a new folder", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string empty =
        std::string(kLoseEverything) + "; DELETE FROM marker_occurrences; DELETE FROM snapshots";
    Script(empty);
    ASSERT_TRUE(test_support::PgRunScript(other_->made()->url, empty));
    SeedBoth(kGroups);
    // Group inv-1 gets a second occurrence, and comments of one text: two
    // authors at one time, one of them again a second later, and one on
    // the second occurrence.
    Script(same_text +
           "; INSERT INTO comments (id, ref, comment, create_ts, created_by) VALUES "
           "('same-ann', 'occ-00001', 'same', '2024-03-01 10:00:00+00', 'ann'), "
           "('same-bob', 'occ-00001', 'same', '2024-03-01 10:00:00+00', 'bob'), "
           "('same-later', 'occ-00001', 'same', '2024-03-01 10:00:01+00', 'ann'), "
           "('on-b', 'occ-00001-b', 'on the second', '2024-03-01 10:00:00+00', 'ann')");
    ASSERT_TRUE(test_support::PgRunScript(other_->made()->url, same_text));
    const int comments = kGroups + 4;
    std::filesystem::remove_all(folder_);
    const std::string second = row.new_folder ? dir_.Path("second") : folder_;
    std::filesystem::remove_all(second);

    ASSERT_TRUE(Save());
    ASSERT_TRUE(RestoreInto(Other()));
    ASSERT_EQ(Messages().back(), Format("Restored %d reviews and %d comments", kGroups, comments));
    const std::string contents =
        "SELECT o.invariant, c.created_by, c.create_ts::text, c.comment FROM comments c JOIN "
        "marker_occurrences o ON o.id = c.ref ORDER BY 1, 2, 3, 4";
    const std::vector<Cells> restored = Select(contents, &Other());
    ASSERT_EQ(restored.size(), static_cast<size_t>(comments));
    const Result<sql::ExecResult> deleted = Other().Exec(
        ctx_,
        "DELETE FROM comments WHERE ref = 'occ-00002' OR created_by = 'bob' OR create_ts = "
        "'2024-03-01 10:00:01+00'",
        {});
    ASSERT_TRUE(deleted) << deleted.error().Message();

    const Result<void> saved =
        row.new_folder ? Make().Save(ctx_, second) : Make(true).Save(ctx_, folder_);
    ASSERT_TRUE(saved) << saved.error().Message();
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(again == 0 ? "second save's first restore" : "and its next");
      const size_t logged = Messages().size();
      ASSERT_TRUE(RestoreInto(Other(), second));
      const std::vector<std::string> messages = Messages();
      const int back = again == 0 ? 3 : 0;
      EXPECT_EQ(
          std::vector<std::string>(messages.begin() + logged, messages.end()),
          (std::vector<std::string>{
              "Restoring reviews",
              Format("%d comments skipped: already in the database under other ids", comments - 3),
              Format("Restored 0 reviews and %d comments", back)}));
      EXPECT_EQ(Select(contents, &Other()), restored);
    }
  }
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

}  // namespace
}  // namespace rv::migrate::testing
