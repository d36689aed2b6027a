// The store folder against a real PostgreSQL: what failed, killed and
// concurrent runs leave of it, symlinked, unexchangeable, damaged and
// read-only folders, and full disks.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "migrate/folder_lock_seam.h"
#include "migrate/migrator.h"
#include "migrate/records.h"
#include "migrate/store.h"
#include "sql/postgres.h"
#include "support/folder_entries.h"
#include "support/migrate/fault_file_system.h"
#include "support/migrate/folder_pg_fixture.h"
#include "support/migrate/folder_trees.h"
#include "support/migrate/observed_database.h"
#include "support/migrate/pg_scripts.h"
#include "support/migrate/scoped_limits.h"
#include "support/migrate/statements.h"

namespace rv::migrate::testing {
namespace {

using test_support::EntryKinds;

constexpr const char* kRootCannotMountReadOnly =
    "root may write any folder and cannot mount one read-only here";

// A forced and a merge save over a finished one, each failing at its first
// query, at the comment query (a role that may not read comments), part
// way through the comments and on a full disk:
// the earlier store stays byte for byte as it was, nothing is left beside
// it, and it restores what it held.
TEST_F(FolderPgTest, FailedSavesLeaveTheEarlierSaveAsItWas) {
  SeedBulk(3000);
  ASSERT_TRUE(Save());
  const std::map<std::string, std::string> saved = EntryKinds(folder_);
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
      {"comment query", "", "", limited.Pool(), false,
       "failed to query comments: ERROR:  permission denied for table comments", kept},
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
      EXPECT_EQ(EntryKinds(folder_), saved);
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
  const std::map<std::string, std::string> saved = EntryKinds(folder_);
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "force");
    EXPECT_EQ(
        SaveInChild(!merge, merge,
                    {.fault = FaultFileSystem::Fault::kKill, .budget = 200'000, .suffix = ".log"}),
        kKilledStatus);
    EXPECT_EQ(EntryKinds(folder_), saved);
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
  const std::string old_identity = EntryKinds(real).at("IDENTITY");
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
  EXPECT_NE(EntryKinds(real).at("IDENTITY"), old_identity);
  EXPECT_EQ(Names(dir_.Path("real")), Beside());
  EXPECT_EQ(Names(dir_.Path("")), (std::set<std::string>{"real", "link"}));
  LoseEverything();
  const Result<void> restored = Make().RestoreMissing(ctx_, link);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(One("SELECT count(*) FROM group_review WHERE status = 'Fixed'"), "10");
}

// A link to the folder retargeted right after a run took the lock, to
// another folder that holds a save of its own (or, for a save into a new
// store, is empty too): the run works on the folder it locked to its end,
// and the other folder stays byte for byte as it was.
TEST_F(FolderPgTest, LinkRetargetedAfterTheLockLeavesTheRunOnTheLockedFolder) {
  SeedBulk(10);
  const std::string locked = dir_.Path("locked"), other = dir_.Path("other"),
                    link = dir_.Path("link");
  auto point_link_to = [&](const std::string& target) {
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(target, link);
  };
  struct Case {
    std::string name;
    bool force, merge, restore;
  };
  const Case cases[] = {
      {"save into an empty folder", false, false, false},
      {"forced save", true, false, false},
      {"merge save", false, true, false},
      {"restore", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& folder : {locked, other}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directory(folder);
    }
    if (c.force || c.merge || c.restore) {
      Script("UPDATE group_review SET status = 'Fixed'");
      ASSERT_TRUE(Make().Save(ctx_, locked));
      Script("UPDATE group_review SET status = 'Dismissed'");
      ASSERT_TRUE(Make().Save(ctx_, other));
    }
    Script("UPDATE group_review SET status = 'Confirmed'");
    if (c.restore) LoseEverything();
    point_link_to(locked);
    const std::map<std::string, std::string> others = EntryKinds(other);
    SetFolderLockSeamForTesting({.after_lock = [&](const std::string&) { point_link_to(other); }});
    Migrator migrator = Make(c.force, c.merge);
    const Result<void> run =
        c.restore ? migrator.RestoreMissing(ctx_, link) : migrator.Save(ctx_, link);
    SetFolderLockSeamForTesting({});
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(EntryKinds(other), others);
    if (c.restore) {
      EXPECT_EQ(One("SELECT count(*) FROM group_review WHERE status = 'Fixed'"), "10");
      EXPECT_EQ(StoredIds(ReviewStoreKind::kRestoredMark, locked).size(), 10u);
      continue;
    }
    LoseEverything();
    const Result<void> restored = Make().RestoreMissing(ctx_, locked);
    ASSERT_TRUE(restored) << restored.error().Message();
    EXPECT_EQ(One("SELECT count(*) FROM group_review WHERE status = 'Confirmed'"), "10");
  }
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
  const std::map<std::string, std::string> files = EntryKinds(folder_);
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "force");
    ObservedDatabase observed(&db());
    const Result<void> saved = Save(!merge, merge, &observed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(),
              "folder " + folder_ + " is not empty and holds no review store");
    EXPECT_TRUE(observed.Sent().empty());
    EXPECT_EQ(EntryKinds(folder_), files);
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
  const std::map<std::string, std::string> files = EntryKinds(folder_);
  ObservedDatabase observed(&db());
  const Result<void> restored = NewMigrator(ctx_, {WithDatabase(&observed), WithEnv(MapEnv({}))})
                                    .RestoreMissing(ctx_, folder_);
  ASSERT_FALSE(restored);
  const std::string& message = restored.error().Message();
  // The cut manifest lists none of the save's table files.
  EXPECT_EQ(message.rfind("store " + folder_ + " holds no saved reviews: ", 0), 0u) << message;
  EXPECT_TRUE(observed.Sent().empty());
  EXPECT_EQ(EntryKinds(folder_), files);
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
  const std::map<std::string, std::string> saved = EntryKinds(folder);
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
  EXPECT_EQ(EntryKinds(folder), saved);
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
  ReadOnlyFolder read_only(folder_);
  if (!read_only.Made()) GTEST_SKIP() << kRootCannotMountReadOnly;
  const std::map<std::string, std::string> files = EntryKinds(folder_);
  ObservedDatabase observed(&db());
  const Result<void> restored = NewMigrator(ctx_, {WithDatabase(&observed), WithEnv(MapEnv({}))})
                                    .RestoreMissing(ctx_, folder_);
  EXPECT_EQ(EntryKinds(folder_), files);
  read_only.Undo();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message(),
            "cannot restore from " + folder_ +
                ": the folder is read-only, and a restore writes its marks into it");
  EXPECT_TRUE(observed.Sent().empty());
  EXPECT_TRUE(Written().empty());
}

// A forced or a merge save into a read-only store folder is refused before
// the database is asked anything: the new store would take the folder's
// mode, and the earlier one, moved beside it, could not be emptied. The
// earlier save stays byte for byte, nothing is left beside it, and it
// restores.
TEST_F(FolderPgTest, ReadOnlyStoreFolderRefusesForcedAndMergeSaves) {
  SeedBulk(10);
  ASSERT_TRUE(Save());
  const std::map<std::string, std::string> files = EntryKinds(folder_);
  {
    ReadOnlyFolder read_only(folder_);
    if (!read_only.Made()) GTEST_SKIP() << kRootCannotMountReadOnly;
    for (bool merge : {false, true}) {
      SCOPED_TRACE(merge ? "merge" : "force");
      ObservedDatabase observed(&db());
      const Result<void> saved = Save(!merge, merge, &observed);
      EXPECT_EQ(saved ? "saved" : saved.error().Message(),
                "cannot save into " + folder_ +
                    ": the folder is read-only, and a save replaces the store in it: make it "
                    "writable, then save again");
      EXPECT_TRUE(observed.Sent().empty());
      EXPECT_EQ(EntryKinds(folder_), files);
      EXPECT_EQ(Names(dir_.Path("")), Beside());
    }
  }
  ExpectRestoresEverything(10);
}

// A folder being discarded that an earlier run could not empty (read-only)
// is kept as it was, with a warning, and blocks no save: each forced save
// replaces the store and removes the earlier one where it is.
TEST_F(FolderPgTest, StuckRemovalFolderIsKeptWithAWarning) {
  SeedBulk(10);
  ASSERT_TRUE(Save());
  const std::string removing = dir_.Path(".store.removing");
  std::filesystem::copy(folder_, removing);
  const std::map<std::string, std::string> stuck = EntryKinds(removing);
  ReadOnlyFolder read_only(removing);
  if (!read_only.Made()) GTEST_SKIP() << kRootCannotMountReadOnly;
  const std::string warning = "folder " + removing +
                              ", left by an earlier save, cannot be emptied (cannot remove " +
                              removing + "/CURRENT: " + read_only.Refusal() +
                              "): it is kept; make it writable and the next save removes it";
  std::set<std::string> beside = Beside();
  beside.insert(".store.removing");
  long warned = 0;
  for (const char* status : {"Fixed", "Dismissed"}) {
    SCOPED_TRACE(status);
    Script(Format("UPDATE group_review SET status = '%v'", status));
    const Result<void> forced = Save(true);
    ASSERT_TRUE(forced) << forced.error().Message();
    const std::vector<std::string> messages = Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), ++warned);
    EXPECT_EQ(EntryKinds(removing), stuck);
    EXPECT_EQ(Names(dir_.Path("")), beside);
    ExpectRestoresEverything(10);
    EXPECT_EQ(One(Format("SELECT count(*) FROM group_review WHERE status = '%v'", status)), "10");
  }
}

// The save of FolderPgTest::SaveInChild, run only in the process it starts.
// An entry of its own, not a RunUnprivileged part: the save runs in a
// process started fresh, since one forked from this threaded test would
// lack the store's background threads, and its fault plan may kill it.
TEST(ChildSave, Run) {
  const char* url = std::getenv("RV_CHILD_SAVE_URL");
  if (url == nullptr)
    GTEST_SKIP() << "run by FolderPgTest::SaveInChild in a process started fresh, as a forked "
                    "copy of this threaded test would lack the store's background threads";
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

}  // namespace
}  // namespace rv::migrate::testing
