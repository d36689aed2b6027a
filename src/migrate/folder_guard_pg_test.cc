// The store folder's guards against a real PostgreSQL: the user's own
// files in it and in what a save left beside it, store files that are no
// regular files, a store that cannot be read, leftovers of the exchange
// trial, a merge into a missing folder, a folder argument that leads to a
// file, and the lock between two users' runs.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "migrate/folder_lock.h"
#include "migrate/store.h"
#include "support/folder_entries.h"
#include "support/migrate/folder_pg_fixture.h"
#include "support/migrate/folder_trees.h"
#include "support/migrate/lock_of_another_user.h"
#include "support/migrate/observed_database.h"
#include "support/migrate/scoped_limits.h"
#include "support/migrate/statements.h"

namespace rv::migrate::testing {
namespace {

using test_support::EntryKinds;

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
    EXPECT_EQ(EntryKinds(folder_).at("sha256sums"), "file 0a1b  store\n");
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
// anything is sent to the database, naming it in one wording with the
// folder as given (a link to it included), and stays where it is.
TEST_F(FolderGuardPgTest, FifoNamedAsAStoreFileIsRefusedWithoutWaiting) {
  SeedBulk(10);
  ASSERT_TRUE(Save());
  const std::string fifo = folder_ + "/000097.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string link = dir_.Path("link");
  std::filesystem::create_directory_symlink(folder_, link);
  struct Case {
    std::string name;
    std::function<Result<void>(sql::Database* on, const std::string& folder)> run;
  };
  const std::vector<Case> cases = {
      {"forced save",
       [&](sql::Database* on, const std::string& folder) {
         return Make(true, false, on).Save(ctx_, folder);
       }},
      {"merge save",
       [&](sql::Database* on, const std::string& folder) {
         return Make(false, true, on).Save(ctx_, folder);
       }},
      {"restore",
       [&](sql::Database* on, const std::string& folder) {
         return Make(false, false, on).RestoreMissing(ctx_, folder);
       }},
  };
  const std::set<std::string> names = Names(folder_);
  for (const Case& c : cases) {
    for (const std::string& given : {folder_, link}) {
      SCOPED_TRACE(c.name + " of " + given);
      ObservedDatabase observed(&db());
      const Result<void> run = c.run(&observed, given);
      EXPECT_EQ(run ? "done" : run.error().Message(),
                "cannot open DB: folder " + given +
                    " holds \"000097.log\", which is named as a store file but is not a regular "
                    "file: move it out of the folder");
      EXPECT_TRUE(observed.Sent().empty());
      EXPECT_EQ(Names(folder_), names);
      EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    }
  }
  std::filesystem::remove(fifo);
  std::filesystem::remove(link);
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
  EXPECT_EQ(EntryKinds(removing).at("notes.txt"), "file mine");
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
  EXPECT_EQ(EntryKinds(dir_.Path(".store.exchange-full01")).at("mine"), "file kept");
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

// A folder argument that leads to a file (a link a neighbour put in a
// shared folder, to a file in a folder of someone else's) is refused by
// every save and restore before anything is sent to the database and
// before any lock file is made, beside the link or beside the file; also
// with a slash after it, or a name under it.
TEST_F(FolderGuardPgTest, PathLeadingToAFileIsRefusedBeforeAnyLockFile) {
  SeedBulk(3);
  const std::string victim = dir_.Path("victim"), shared = dir_.Path("shared");
  std::filesystem::create_directory(victim);
  std::filesystem::create_directory(shared);
  std::ofstream(victim + "/target.txt") << "someone's";
  const std::string link = shared + "/F";
  std::filesystem::create_symlink(victim + "/target.txt", link);
  struct Case {
    std::string name;
    bool force, merge, restore;
  };
  const Case cases[] = {
      {"save", false, false, false},
      {"forced save", true, false, false},
      {"merge save", false, true, false},
      {"restore", false, false, true},
  };
  const std::map<std::string, std::string> before = TreeFiles(dir_.Path(""));
  const std::string file = victim + "/target.txt";
  for (const Case& c : cases) {
    for (const std::string& given : {link, link + "/", link + "/G", file + "/", file + "/G"}) {
      SCOPED_TRACE(c.name + " of " + given);
      ObservedDatabase observed(&db());
      Migrator migrator = Make(c.force, c.merge, &observed);
      const Result<void> run =
          c.restore ? migrator.RestoreMissing(ctx_, given) : migrator.Save(ctx_, given);
      EXPECT_EQ(run ? "done" : run.error().Message(), given + " is not a folder");
      EXPECT_TRUE(observed.Sent().empty());
      EXPECT_EQ(TreeFiles(dir_.Path("")), before);
    }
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
// descriptor reaches its end. An entry of its own, not a RunUnprivileged
// part, which the test waits for: the process holds the lock while the
// test goes on, and is started fresh rather than forked from the threaded
// test.
TEST(ChildLock, Run) {
  const char* folder = std::getenv("RV_CHILD_LOCK_FOLDER");
  if (folder == nullptr)
    GTEST_SKIP() << "run by LockOfAnotherUser in a process started fresh that holds the lock "
                    "while the test goes on";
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
