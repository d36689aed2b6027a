#include "migrate/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/folder_entries.h"
#include "support/temp_folder.h"
#include "support/unprivileged_run.h"

namespace rv::migrate {
namespace {

namespace fs = std::filesystem;
using test_support::EntryKinds;
using test_support::RunUnprivileged;
using test_support::TempFolder;

void Touch(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A file that only root may open: false where it cannot be made.
bool MakeUnopenable(const std::string& path) {
  Touch(path, "");
  return ::chmod(path.c_str(), 0) == 0;
}

// The outcome of a take as a line: "taken", or the message of the refusal.
std::string Taken(const Result<FolderLock>& lock) {
  return lock ? "taken" : lock.error().Message();
}

// The lock is refused while held, also within one process (each take opens
// the lock file anew), and free again once released; the lock file stays.
TEST(FolderLockTest, LockIsExclusiveUntilReleased) {
  const TempFolder dir("rv-folder-lock");
  const std::string folder = dir.Path("store");
  {
    Result<FolderLock> first = FolderLock::Take(folder, folder);
    ASSERT_TRUE(first) << first.error().Message();
    Result<FolderLock> second = FolderLock::Take(folder, folder);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(),
              "folder " + folder + " is in use by another save or restore");
    // Another folder of the same parent is not held.
    EXPECT_TRUE(FolderLock::Take(dir.Path("other"), "other"));
  }
  EXPECT_TRUE(fs::exists(dir.Path(".store.lock")));
  EXPECT_TRUE(FolderLock::Take(folder, folder));
  // Without a parent there is nothing to lock, and nothing is made.
  EXPECT_TRUE(FolderLock::Take(dir.Path("no/such/store"), "store"));
  EXPECT_FALSE(fs::exists(dir.Path("no")));
}

// A run that cannot open the lock file (another user's, or none where it
// may not make one: a lock file of mode 0 stands in for both here) still
// meets every other run on the folder's own descriptor, so each run takes
// both; one that can open neither is refused. Root opens any file, so both
// runs are a user's without privileges; the pg test
// OtherUsersRunsOnTheFolderAreKeptApart meets the like as root with
// another user's run.
TEST(FolderLockTest, RunsThatCannotOpenTheLockFileMeetOnTheFolder) {
  struct Case {
    std::string name;
    bool first_opens_lock_file;   // else the first run locks the folder alone
    bool second_opens_lock_file;  // else the second run locks the folder alone
  };
  const Case cases[] = {
      {"second cannot open the first's lock file", true, false},
      {"first could not make one, second can", false, true},
      {"neither opens it", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder dir("rv-folder-lock");
    // Both runs in the unprivileged child, each take opening its files
    // anew; the names are the child's, relative to dir.
    const std::optional<std::string> outcome = RunUnprivileged(dir.str(), [&] {
      fs::create_directory("store");
      auto unopenable = [](bool yes) {
        fs::remove_all(".store.lock");
        return !yes || MakeUnopenable(".store.lock");
      };
      if (!unopenable(!c.first_opens_lock_file)) return std::string("no lock file of mode 0");
      const Result<FolderLock> first = FolderLock::Take("store", "store");
      if (!first) return "first: " + first.error().Message();
      // The first run's lock file, if any, is set aside as it would be out
      // of the second's reach.
      if (c.first_opens_lock_file) fs::rename(".store.lock", "held");
      if (!unopenable(!c.second_opens_lock_file)) return std::string("no lock file of mode 0");
      return "second: " + Taken(FolderLock::Take("store", "store"));
    });
    if (!outcome) GTEST_SKIP() << "root cannot become nobody here";
    EXPECT_EQ(*outcome, "second: folder store is in use by another save or restore");
  }
}

// No run goes on unlocked: a folder not there yet with a lock file that
// cannot be opened is refused, naming both (root opens any file, so the
// run is a user's without privileges).
TEST(FolderLockTest, LockThatCanTakeNeitherIsRefused) {
  const TempFolder dir("rv-folder-lock");
  ASSERT_TRUE(MakeUnopenable(dir.Path(".store.lock")));
  const std::optional<std::string> outcome =
      RunUnprivileged(dir.str(), [] { return Taken(FolderLock::Take("store", "store")); });
  if (!outcome) GTEST_SKIP() << "root cannot become nobody here";
  EXPECT_EQ(*outcome,
            "folder store cannot be locked against other saves and restores: open .store.lock: "
            "Permission denied; open store: No such file or directory");
  EXPECT_FALSE(fs::exists(dir.Path("store")));
}

// Who takes the lock in ExpectLockFileRefusedUntouched.
enum class Taker {
  kThisProcess,
  // A user without privileges (RunUnprivileged), for a case that needs a
  // permission refused.
  kUnprivileged,
};

// Takes the lock of dir/store with `place` put in the lock file's place:
// refused, and the folder as it was, with what a link leads to.
void ExpectLockFileRefusedUntouched(
    const std::function<void(const TempFolder& dir, const std::string& lock_file)>& place,
    Taker taker = Taker::kThisProcess) {
  const TempFolder dir("rv-folder-lock");
  const std::string folder = dir.Path("store"), lock_file = dir.Path(".store.lock");
  fs::create_directory(folder);
  place(dir, lock_file);
  const std::map<std::string, std::string> before = EntryKinds(dir.str());
  std::string outcome, named = lock_file;
  if (taker == Taker::kThisProcess) {
    outcome = Taken(FolderLock::Take(folder, "store"));
  } else {
    const std::optional<std::string> run =
        RunUnprivileged(dir.str(), [] { return Taken(FolderLock::Take("store", "store")); });
    if (!run) GTEST_SKIP() << "root cannot become nobody here";
    outcome = *run;
    named = ".store.lock";
  }
  EXPECT_EQ(outcome, "folder store cannot be locked against other saves and restores: lock file " +
                         named + " is not a regular file");
  EXPECT_EQ(EntryKinds(dir.str()), before);
}

void MakeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

// Anything but a regular file in the lock file's place is refused, without
// following a link or waiting on a FIFO, and left as it was with what a
// link leads to.
TEST(FolderLockTest, LockFileThatIsNoRegularFileIsRefusedUntouched) {
  struct Case {
    std::string name;
    std::function<void(const TempFolder& dir, const std::string& lock_file)> place;
  };
  const std::vector<Case> cases = {
      {"a dangling link",
       [](const TempFolder& dir, const std::string& lock_file) {
         fs::create_symlink(dir.Path("made"), lock_file);
       }},
      {"a link to an existing file",
       [](const TempFolder& dir, const std::string& lock_file) {
         Touch(dir.Path("target"), "someone's");
         fs::create_symlink(dir.Path("target"), lock_file);
       }},
      {"a FIFO", [](const TempFolder&, const std::string& lock_file) { MakeFifo(lock_file); }},
      {"a folder",
       [](const TempFolder&, const std::string& lock_file) { fs::create_directory(lock_file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectLockFileRefusedUntouched(c.place);
  }
}

// A path that leads to anything but a folder is refused before any lock
// file is made, beside it or beside what a link leads to (a link put in a
// shared folder may lead into a folder of another user's), without waiting
// on a FIFO; nothing changes. A link to a folder is followed and taken. A
// slash after a file, or a name under it, changes none of this.
TEST(FolderLockTest, PathThatIsNoFolderIsRefusedBeforeAnyLockFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const TempFolder& elsewhere)> place;
    bool taken;
    std::string after = "";  // given after the path F
  };
  auto file = [](const std::string& path, const TempFolder&) { Touch(path, "mine"); };
  auto link_to_file = [](const std::string& path, const TempFolder& elsewhere) {
    Touch(elsewhere.Path("target.txt"), "someone's");
    fs::create_symlink(elsewhere.Path("target.txt"), path);
  };
  const std::vector<Case> cases = {
      {"a file", file, false},
      {"a file and a slash", file, false, "/"},
      {"a name under a file", file, false, "/G"},
      {"a link to a file", link_to_file, false},
      {"a link to a file and a slash", link_to_file, false, "/"},
      {"a name under a link to a file", link_to_file, false, "/G"},
      {"a FIFO", [](const std::string& path, const TempFolder&) { MakeFifo(path); }, false},
      {"a link to a FIFO",
       [](const std::string& path, const TempFolder& elsewhere) {
         MakeFifo(elsewhere.Path("pipe"));
         fs::create_symlink(elsewhere.Path("pipe"), path);
       },
       false},
      {"a link to a folder",
       [](const std::string& path, const TempFolder& elsewhere) {
         fs::create_directory(elsewhere.Path("store"));
         fs::create_directory_symlink(elsewhere.Path("store"), path);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder shared("rv-folder-lock"), elsewhere("rv-folder-lock-elsewhere");
    const std::string path = shared.Path("F");
    c.place(path, elsewhere);
    const std::map<std::string, std::string> here = EntryKinds(shared.str()),
                                             there = EntryKinds(elsewhere.str());
    const Result<FolderLock> lock = FolderLock::Take(path + c.after, "shared/F" + c.after);
    EXPECT_EQ(Taken(lock), c.taken ? "taken" : "shared/F" + c.after + " is not a folder");
    EXPECT_EQ(EntryKinds(elsewhere.str()), there);
    if (!c.taken) {
      EXPECT_EQ(EntryKinds(shared.str()), here);
    }
  }
}

// Where the lock file may not be written, the read-only open does not wait
// on a FIFO either (root writes any file, so the case needs a user without
// privileges).
TEST(FolderLockTest, ReadOnlyOpenOfTheLockFileRefusesAFifo) {
  ExpectLockFileRefusedUntouched(
      [](const TempFolder&, const std::string& lock_file) {
        MakeFifo(lock_file);
        ASSERT_EQ(::chmod(lock_file.c_str(), 0444), 0);
      },
      Taker::kUnprivileged);
}

}  // namespace
}  // namespace rv::migrate
