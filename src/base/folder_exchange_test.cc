#include "base/folder_exchange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

void Touch(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file no open of a user other than root may take.
void Unopenable(const std::string& path) {
  Touch(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
}

// Every entry of the folder with its kind, a link with its target and a
// file with its bytes.
std::map<std::string, std::string> Entries(const TempFolder& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir.Path(""))) {
    const std::string path = entry.path().string();
    std::string& seen = entries[entry.path().filename().string()];
    if (entry.is_symlink()) {
      seen = "link to " + fs::read_symlink(path).string();
    } else if (entry.is_fifo()) {
      seen = "FIFO";
    } else if (entry.is_directory()) {
      seen = "folder";
    } else {
      seen = "file " + Read(path);
    }
  }
  return entries;
}

TEST(FolderExchangeTest, BesidePathIsAHiddenSibling) {
  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      {"/data/store", "/data/.store.saving"},
      {"/data/store/", "/data/.store.saving"},
      {"store", ".store.saving"},
      {"a/b.c", "a/.b.c.saving"},
  };
  for (const Case& c : cases) EXPECT_EQ(BesidePath(c.path, "saving"), c.expected) << c.path;
}

TEST(FolderExchangeTest, ResolvedFolderFollowsSymlinks) {
  const TempFolder dir("rv-exchange");
  fs::create_directory(dir.Path("real"));
  fs::create_directory_symlink(dir.Path("real"), dir.Path("link"));
  EXPECT_EQ(ResolvedFolder(dir.Path("link")), fs::canonical(dir.Path("real")).string());
  // A folder that does not exist yet stays as given.
  EXPECT_EQ(ResolvedFolder(dir.Path("missing")), dir.Path("missing"));
}

// The lock is refused while held, also within one process (each take opens
// the lock file anew), and free again once released; the lock file stays.
TEST(FolderExchangeTest, LockIsExclusiveUntilReleased) {
  const TempFolder dir("rv-exchange");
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
// both; one that can open neither is refused. Root opens any file; the
// pg test OtherUsersRunsOnTheFolderAreKeptApart meets the like as root
// with another user's run.
TEST(FolderExchangeTest, RunsThatCannotOpenTheLockFileMeetOnTheFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens a lock file of mode 0";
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
    const TempFolder dir("rv-exchange");
    const std::string folder = dir.Path("store"), lock_file = dir.Path(".store.lock");
    fs::create_directory(folder);
    auto unopenable = [&](bool yes) {
      fs::remove_all(lock_file);
      if (yes) Unopenable(lock_file);
    };
    unopenable(!c.first_opens_lock_file);
    Result<FolderLock> first = FolderLock::Take(folder, "store");
    ASSERT_TRUE(first) << first.error().Message();
    // The first run's lock file, if any, is set aside as it would be out of
    // the second's reach.
    if (c.first_opens_lock_file) fs::rename(lock_file, dir.Path("held"));
    unopenable(!c.second_opens_lock_file);
    Result<FolderLock> second = FolderLock::Take(folder, "store");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "folder store is in use by another save or restore");
  }
}

// No run goes on unlocked: a folder not there yet with a lock file that
// cannot be opened is refused, naming both.
TEST(FolderExchangeTest, LockThatCanTakeNeitherIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens a lock file of mode 0";
  const TempFolder dir("rv-exchange");
  const std::string folder = dir.Path("store"), lock_file = dir.Path(".store.lock");
  Unopenable(lock_file);
  const Result<FolderLock> lock = FolderLock::Take(folder, "store");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Message(),
            "folder store cannot be locked against other saves and restores: open " + lock_file +
                ": Permission denied; open " + folder + ": No such file or directory");
  EXPECT_FALSE(fs::exists(folder));
}

// Takes the lock of dir/store with `place` put in the lock file's place:
// refused, and the folder as it was, with what a link leads to.
void ExpectLockFileRefusedUntouched(
    const std::function<void(const TempFolder& dir, const std::string& lock_file)>& place) {
  const TempFolder dir("rv-exchange");
  const std::string folder = dir.Path("store"), lock_file = dir.Path(".store.lock");
  fs::create_directory(folder);
  place(dir, lock_file);
  const std::map<std::string, std::string> before = Entries(dir);
  const Result<FolderLock> lock = FolderLock::Take(folder, "store");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Message(),
            "folder store cannot be locked against other saves and restores: lock file " +
                lock_file + " is not a regular file");
  EXPECT_EQ(Entries(dir), before);
}

void MakeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

// Anything but a regular file in the lock file's place is refused, without
// following a link or waiting on a FIFO, and left as it was with what a
// link leads to.
TEST(FolderExchangeTest, LockFileThatIsNoRegularFileIsRefusedUntouched) {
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
// on a FIFO; nothing changes. A link to a folder is followed and taken.
TEST(FolderExchangeTest, PathThatIsNoFolderIsRefusedBeforeAnyLockFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const TempFolder& elsewhere)> place;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a file", [](const std::string& path, const TempFolder&) { Touch(path, "mine"); }, false},
      {"a link to a file",
       [](const std::string& path, const TempFolder& elsewhere) {
         Touch(elsewhere.Path("target.txt"), "someone's");
         fs::create_symlink(elsewhere.Path("target.txt"), path);
       },
       false},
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
    const TempFolder shared("rv-exchange"), elsewhere("rv-exchange-elsewhere");
    const std::string path = shared.Path("F");
    c.place(path, elsewhere);
    const std::map<std::string, std::string> here = Entries(shared), there = Entries(elsewhere);
    const Result<FolderLock> lock = FolderLock::Take(path, "shared/F");
    EXPECT_EQ(lock ? "taken" : lock.error().Message(),
              c.taken ? "taken" : "shared/F is not a folder");
    EXPECT_EQ(Entries(elsewhere), there);
    if (!c.taken) {
      EXPECT_EQ(Entries(shared), here);
    }
  }
}

// Where the lock file may not be written, the read-only open does not wait
// on a FIFO either (root writes any file, so the case needs another user).
TEST(FolderExchangeTest, ReadOnlyOpenOfTheLockFileRefusesAFifo) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes a FIFO of mode 0444";
  ExpectLockFileRefusedUntouched([](const TempFolder&, const std::string& lock_file) {
    MakeFifo(lock_file);
    ASSERT_EQ(::chmod(lock_file.c_str(), 0444), 0);
  });
}

TEST(FolderExchangeTest, ExchangeSwapsWholeFoldersAndKeepsTheMode) {
  const TempFolder dir("rv-exchange");
  const std::string old_folder = dir.Path("store"), new_folder = dir.Path(".store.saving");
  fs::create_directory(old_folder);
  fs::create_directory(new_folder);
  Touch(old_folder + "/f", "old");
  Touch(new_folder + "/f", "new");
  ASSERT_EQ(::chmod(old_folder.c_str(), 0750), 0);
  ASSERT_EQ(WhyNotExchangeable(old_folder), std::nullopt);
  // The trial leaves nothing beside the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path("")), fs::directory_iterator()), 2);
  // Nor takes anything that was there: the folders it tries on are its own.
  for (const char* name : {".store.exchange-a", ".store.exchange-b"}) {
    fs::create_directory(dir.Path(name));
    Touch(dir.Path(name) + "/mine", name);
  }
  ASSERT_EQ(WhyNotExchangeable(old_folder), std::nullopt);
  for (const char* name : {".store.exchange-a", ".store.exchange-b"}) {
    EXPECT_EQ(Read(dir.Path(name) + "/mine"), name);
    fs::remove_all(dir.Path(name));
  }

  ASSERT_TRUE(CopyModeAndOwner(old_folder, new_folder));
  const Result<void> exchanged = ExchangeFolders(old_folder, new_folder);
  ASSERT_TRUE(exchanged) << exchanged.error().Message();
  EXPECT_EQ(Read(old_folder + "/f"), "new");
  EXPECT_EQ(Read(new_folder + "/f"), "old");
  struct stat st;
  ASSERT_EQ(::stat(old_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  const Result<void> missing = ExchangeFolders(old_folder, dir.Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file or directory"), std::string::npos)
      << missing.error().Message();
  EXPECT_EQ(Read(old_folder + "/f"), "new");
}

// What a run killed during the exchange trial leaves, two empty folders of
// the trial's names, goes; a folder of such a name that holds anything, a
// file of such a name, other lengths, characters mkdtemp does not write and
// another folder's trials stay.
TEST(FolderExchangeTest, EmptyTrialFoldersLeftBesideTheFolderAreRemoved) {
  const TempFolder dir("rv-exchange");
  const std::string folder = dir.Path("store");
  fs::create_directory(folder);
  for (const char* name :
       {".store.exchange-Ab3xYz", ".store.exchange-Q9q9q9", ".store.exchange-full01",
        ".store.exchange-short", ".store.exchange-seven77", ".store.exchange-notes!",
        ".other.exchange-Ab3xYz"})
    fs::create_directory(dir.Path(name));
  Touch(dir.Path(".store.exchange-full01/mine"), "kept");
  Touch(dir.Path(".store.exchange-file01"), "a file");
  const std::map<std::string, std::string> before = Entries(dir);
  RemoveExchangeTrials(folder);
  std::map<std::string, std::string> expected = before;
  expected.erase(".store.exchange-Ab3xYz");
  expected.erase(".store.exchange-Q9q9q9");
  EXPECT_EQ(Entries(dir), expected);
  EXPECT_EQ(Read(dir.Path(".store.exchange-full01/mine")), "kept");
  // A trial made now is the like of those.
  std::string trial = dir.Path(".store.exchange-XXXXXX");
  ASSERT_NE(::mkdtemp(trial.data()), nullptr);
  RemoveExchangeTrials(folder);
  EXPECT_FALSE(fs::exists(trial));
}

// A parent the user cannot write is named as the reason (root may write
// anywhere, so the case needs another user).
TEST(FolderExchangeTest, ReadOnlyParentCannotExchange) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  const TempFolder dir("rv-exchange");
  fs::create_directory(dir.Path("parent"));
  fs::create_directory(dir.Path("parent/store"));
  ASSERT_EQ(::chmod(dir.Path("parent").c_str(), 0555), 0);
  const std::optional<std::string> why = WhyNotExchangeable(dir.Path("parent/store"));
  ::chmod(dir.Path("parent").c_str(), 0755);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("is not writable"), std::string::npos) << *why;
}

}  // namespace
}  // namespace rv
