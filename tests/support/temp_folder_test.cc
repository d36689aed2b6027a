/*
 * Tests TempFolder: each folder is new, absolute, placed under TMPDIR, named after its prefix and
 * removed with everything inside it, and an unset or empty TMPDIR falls back to /tmp. The fixture
 * saves TMPDIR when it is built and puts it back in TearDown, so no test leaves its own setting
 * behind.
 */
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace rv::test_support {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for one test (unsets it for nullopt) and puts it back.
class TmpdirTest : public testing::Test {
 protected:
  void TearDown() override {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  void SetTmpdir(std::optional<std::string> value) {
    if (value)
      ::setenv("TMPDIR", value->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  // This runs when the fixture is built, before the test body calls SetTmpdir, so it captures the
  // process's own value.
  std::optional<std::string> saved_ = [] {
    const char* t = std::getenv("TMPDIR");
    return t ? std::optional<std::string>(t) : std::nullopt;
  }();
};

TEST_F(TmpdirTest, FoldersAreFreshBelowTmpdirAndGoWithTheirContents) {
  const TempFolder outer("rv-outer");
  // A trailing slash and a relative spelling still give one absolute folder.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(outer.path());
  // With outer as the working folder, "./" resolves to outer; normalizing then drops the "./", so
  // parent_path equals outer.
  SetTmpdir("./");
  fs::path first_path;
  {
    const TempFolder first("rv-a");
    const TempFolder second("rv-a");
    first_path = first.path();
    EXPECT_TRUE(first.path().is_absolute());
    EXPECT_EQ(first.path().parent_path(), outer.path());
    EXPECT_TRUE(first.path().filename().string().starts_with("rv-a-"));
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(fs::is_directory(first.path()));
    EXPECT_TRUE(fs::is_empty(first.path()));
    EXPECT_EQ(first.Path("x/y"), (first.path() / "x/y").string());
    fs::create_directories(first.path() / "x");
    std::ofstream(first.Path("x/y")) << "kept until the folder goes";
  }
  // Leaves outer before it is removed at scope end, so the process never sits in a deleted folder.
  fs::current_path(old_cwd);
  EXPECT_FALSE(fs::exists(first_path));
  // An empty outer shows that both rv-a folders, and the nested x/y, are gone.
  EXPECT_TRUE(fs::is_empty(outer.path()));
}

TEST_F(TmpdirTest, WithoutTmpdirTheSystemFolderIsUsed) {
  // First unset, then set to the empty string: both cases must fall back to /tmp.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), {""}}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    SetTmpdir(value);
    const TempFolder folder;
    EXPECT_EQ(folder.path().parent_path(), fs::path("/tmp"));
    EXPECT_TRUE(fs::is_directory(folder.path()));
  }
}

}  // namespace
}  // namespace rv::test_support
