#include "support/unprivileged_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/format.h"
#include "support/temp_folder.h"

namespace rv::test_support {
namespace {

namespace fs = std::filesystem;

// The part runs in the folder as a user that root's permissions do not
// reach: it makes a name there, cannot open a file of mode 0, and its
// answer comes back whole; the folder is its owner's again afterwards.
TEST(UnprivilegedRunTest, PartRunsInTheFolderWithoutPrivileges) {
  const TempFolder dir("rv-unprivileged");
  const std::string closed = dir.Path("closed");
  std::ofstream(closed) << "";
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(dir.str().c_str(), &before), 0);
  const std::string long_answer(100000, 'x');
  const std::optional<std::string> outcome = RunUnprivileged(dir.str(), [&] {
    std::ofstream("made") << "by the part";
    const bool opens = std::ifstream("closed").is_open();
    return Format("uid %v, %v, ", ::geteuid() == 0 ? "root" : "not root",
                  opens ? "opens the closed file" : "the closed file refused") +
           long_answer;
  });
  if (!outcome) GTEST_SKIP() << "root cannot become nobody here";
  EXPECT_EQ(*outcome, "uid not root, the closed file refused, " + long_answer);
  EXPECT_TRUE(fs::exists(dir.Path("made")));
  struct stat after {};
  ASSERT_EQ(::stat(dir.str().c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (::geteuid() == 0) {
    struct stat made {};
    ASSERT_EQ(::stat(dir.Path("made").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, kUnprivilegedUid);
  }
}

// An exception the part throws comes back as its text, for the test to
// see, instead of ending the child unexplained.
TEST(UnprivilegedRunTest, ThrownExceptionComesBackAsText) {
  const TempFolder dir("rv-unprivileged");
  const std::optional<std::string> outcome = RunUnprivileged(
      dir.str(), []() -> std::string { throw std::runtime_error("no such entry"); });
  if (!outcome) GTEST_SKIP() << "root cannot become nobody here";
  EXPECT_EQ(*outcome, "thrown: no such entry");
}

}  // namespace
}  // namespace rv::test_support
