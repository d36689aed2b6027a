#include "migrate/store_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "migrate/records.h"
#include "support/temp_folder.h"

namespace rv::migrate {
namespace {

namespace fs = std::filesystem;

void MakeStore(const std::string& folder, const std::vector<std::string>& keys) {
  Result<std::unique_ptr<Store>> store = Store::Open(folder, {});
  ASSERT_TRUE(store) << store.error().Message();
  for (const std::string& key : keys) ASSERT_TRUE((*store)->Put(key, "v", Durability::kSynced));
  ASSERT_TRUE((*store)->Close());
}

// A store is a review store when every key is one of the four kinds' (kind,
// "/", id) or one of the save's two entries; a key in a gap between them
// makes it another program's.
TEST(StoreFolderTest, ReviewKeysAreTheKindsAndTheSaveEntries) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    bool review;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"every kind and entry",
       {std::string(kSaveStartedKey), std::string(kSaveCompleteKey),
        StoreKey(ReviewStoreKind::kStoredReview, "o"),
        StoreKey(ReviewStoreKind::kStoredComment, "c"), StoreKey(ReviewStoreKind::kRelation, "o"),
        MarkKey("o", "c")},
       true},
      {"marks and the database they hold for",
       {MarkKey("o", "c"), std::string(kMarksDatabaseKey)},
       true},
      {"kind without its slash", {StoreKey(ReviewStoreKind::kStoredReview, "o"), "\x01z"}, false},
      {"unused kind", {std::string("\x02/x")}, false},
      {"after a kind's range", {std::string("\x04\x00", 2)}, false},
      {"next to the slash", {std::string("\x08+x")}, false},
      {"past the last kind", {std::string("\x0a\x01\x02")}, false},
      {"beside the save entries", {std::string(kSaveStartedKey) + "2"}, false},
      {"another program's", {"user/0001", "user/0002"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempFolder dir("rv-store-folder");
    MakeStore(dir.Path("s"), c.keys);
    Result<std::unique_ptr<Store>> store = Store::Open(dir.Path("s"), {.read_only = true});
    ASSERT_TRUE(store) << store.error().Message();
    const Result<bool> review = HoldsOnlyReviewKeys(**store);
    ASSERT_TRUE(review) << review.error().Message();
    EXPECT_EQ(*review, c.review);
  }
}

// What a killed save leaves beside the folder: the folder being discarded
// goes whatever it holds; the staging folder goes where it is a save's, and
// anything else in its place is refused and left.
TEST(StoreFolderTest, LeftoversOfASaveAreRemovedAndNothingElse) {
  struct Case {
    std::string name;
    std::function<void(const std::string& staging)> leave;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, true},
      {"empty folder", [](const std::string& s) { fs::create_directory(s); }, true},
      {"store with the started entry",
       [](const std::string& s) {
         MakeStore(s, {std::string(kSaveStartedKey), StoreKey(ReviewStoreKind::kRelation, "o")});
       },
       true},
      {"empty store", [](const std::string& s) { MakeStore(s, {}); }, true},
      {"open cut short",
       [](const std::string& s) {
         fs::create_directory(s);
         for (const char* name : {"LOCK", "IDENTITY", "000003.log"}) std::ofstream(s + "/" + name);
       },
       true},
      {"store no save marked",
       [](const std::string& s) { MakeStore(s, {StoreKey(ReviewStoreKind::kRelation, "o")}); },
       false},
      {"user's files",
       [](const std::string& s) {
         fs::create_directory(s);
         std::ofstream(s + "/notes.txt") << "mine";
       },
       false},
      {"a file", [](const std::string& s) { std::ofstream(s) << "mine"; }, false},
      {"store with the started entry and a user's file",
       [](const std::string& s) {
         MakeStore(s, {std::string(kSaveStartedKey)});
         std::ofstream(s + "/sha256sums") << "mine";
       },
       false},
      {"open cut short and a user's notes.log",
       [](const std::string& s) {
         fs::create_directory(s);
         for (const char* name : {"LOCK", "IDENTITY", "notes.log"}) std::ofstream(s + "/" + name);
       },
       false},
      {"a user's folder named as a log",
       [](const std::string& s) { fs::create_directories(s + "/LOG"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempFolder dir("rv-store-folder");
    const std::string folder = dir.Path("store");
    const std::string staging = StagingFolder(folder);
    EXPECT_EQ(staging, dir.Path(".store.saving"));
    c.leave(staging);
    // Whatever the discarding folder holds goes.
    fs::create_directory(dir.Path(".store.removing"));
    std::ofstream(dir.Path(".store.removing/000009.sst")) << "half";
    const Result<void> cleared = RemoveLeftovers(folder);
    EXPECT_FALSE(fs::exists(dir.Path(".store.removing")));
    EXPECT_EQ(bool(cleared), c.removed) << (cleared ? "" : cleared.error().Message());
    EXPECT_EQ(fs::exists(fs::symlink_status(staging)), !c.removed);
    if (!cleared) {
      EXPECT_EQ(
          cleared.error().Message().rfind("folder " + staging + ", left by an earlier save, ", 0),
          0u)
          << cleared.error().Message();
    }
  }
}

// The folder a save discards goes only while it holds the store's files
// alone: a user's file put into it is named, and it stays with the file,
// as does the staging folder the refusal stops before.
TEST(StoreFolderTest, DiscardingFolderWithAUsersFileIsRefusedAndKept) {
  struct Case {
    std::string name;
    std::string entry;  // made in the discarding folder
    bool folder;        // a folder, else a file
  };
  const Case cases[] = {
      {"a file", "sha256sums", false},
      {"a notes.log", "notes.log", false},
      {"a subfolder", "notes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempFolder dir("rv-store-folder");
    const std::string folder = dir.Path("store");
    const std::string removing = dir.Path(".store.removing");
    MakeStore(removing, {StoreKey(ReviewStoreKind::kRelation, "o")});
    if (c.folder) {
      fs::create_directory(removing + "/" + c.entry);
    } else {
      std::ofstream(removing + "/" + c.entry) << "mine";
    }
    MakeStore(StagingFolder(folder), {std::string(kSaveStartedKey)});
    const Result<void> cleared = RemoveLeftovers(folder);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().Message(),
              "folder " + removing + ", left by an earlier save, holds \"" + c.entry +
                  "\", which the store did not make: remove it or move it away");
    EXPECT_TRUE(fs::exists(removing + "/" + c.entry));
    EXPECT_TRUE(fs::exists(removing + "/CURRENT"));
    EXPECT_TRUE(fs::exists(StagingFolder(folder) + "/CURRENT"));

    // A discard into that name stops there too, and leaves what it had.
    const Result<void> discarded = DiscardStoreFolder(StagingFolder(folder), folder);
    ASSERT_FALSE(discarded);
    EXPECT_EQ(discarded.error().Message(), "cannot remove " + removing + ": it holds \"" + c.entry +
                                               "\", which the store did not make");
    EXPECT_TRUE(fs::exists(removing + "/" + c.entry));
    EXPECT_TRUE(fs::exists(StagingFolder(folder) + "/CURRENT"));
  }
}

// A discarded store folder is gone, and so is what an earlier discard left.
TEST(StoreFolderTest, DiscardRemovesThroughItsOwnName) {
  const test_support::TempFolder dir("rv-store-folder");
  const std::string folder = dir.Path("store");
  MakeStore(StagingFolder(folder), {std::string(kSaveStartedKey)});
  const Result<void> discarded = DiscardStoreFolder(StagingFolder(folder), folder);
  ASSERT_TRUE(discarded) << discarded.error().Message();
  EXPECT_TRUE(fs::is_empty(dir.Path("")));
}

}  // namespace
}  // namespace rv::migrate
