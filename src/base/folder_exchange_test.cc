#include "base/folder_exchange.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/folder_entries.h"
#include "support/temp_folder.h"
#include "support/unprivileged_run.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using test_support::EntryKinds;
using test_support::RunUnprivileged;
using test_support::TempFolder;

void Touch(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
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
  const std::map<std::string, std::string> before = EntryKinds(dir.str());
  RemoveExchangeTrials(folder);
  std::map<std::string, std::string> expected = before;
  expected.erase(".store.exchange-Ab3xYz");
  expected.erase(".store.exchange-Q9q9q9");
  EXPECT_EQ(EntryKinds(dir.str()), expected);
  EXPECT_EQ(Read(dir.Path(".store.exchange-full01/mine")), "kept");
  // A trial made now is the like of those.
  std::string trial = dir.Path(".store.exchange-XXXXXX");
  ASSERT_NE(::mkdtemp(trial.data()), nullptr);
  RemoveExchangeTrials(folder);
  EXPECT_FALSE(fs::exists(trial));
}

// A parent the user cannot write is named as the reason (root may write
// anywhere, so the case needs a user without privileges).
TEST(FolderExchangeTest, ReadOnlyParentCannotExchange) {
  const TempFolder dir("rv-exchange");
  fs::create_directory(dir.Path("read-only"));
  fs::create_directory(dir.Path("read-only/store"));
  ASSERT_EQ(::chmod(dir.Path("read-only").c_str(), 0555), 0);
  const std::optional<std::string> why = RunUnprivileged(
      dir.str(), [] { return WhyNotExchangeable("read-only/store").value_or("exchangeable"); });
  ::chmod(dir.Path("read-only").c_str(), 0755);
  if (!why) GTEST_SKIP() << "root cannot become nobody here";
  EXPECT_EQ(*why, "its parent read-only is not writable");
}

}  // namespace
}  // namespace rv
