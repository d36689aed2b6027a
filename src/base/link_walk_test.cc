#include "base/link_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_folder.h"

namespace rv {
namespace {

namespace fs = std::filesystem;

class LinkWalkTest : public testing::Test {
 protected:
  void Link(const std::string& name, const std::string& to) const {
    fs::create_symlink(to, dir_ / name);
  }
  // What the walk gives, as one text: "path P", "descriptor N" or the
  // error, P as the kernel names the folder reached (not as the walk
  // spelled it) and the last name in it.
  static std::string Walked(const std::string& path) {
    const Result<LinkWalk> walk = WalkLinks(path);
    if (!walk) return walk.error().Message();
    if (walk->descriptor) return "descriptor " + std::to_string(*walk->descriptor);
    std::string folder = fs::read_symlink("/proc/self/fd/" + std::to_string(walk->folder.Get()));
    if (walk->name == ".") return "path " + folder;
    return "path " + (folder == "/" ? "" : folder) + "/" + walk->name;
  }

  test_support::TempFolder folder_{"rv-link-walk"};
  // Resolved itself: TMPDIR may be reached through a link.
  const fs::path dir_ = fs::canonical(folder_.path());
};

// Each link is read relative to the folder that holds it, ".." is taken
// after the link before it is followed (as the kernel takes it, not as
// text), a last name that does not exist is the file the path would make,
// and a folder missing on the way fails the walk as it fails the kernel's
// open.
TEST_F(LinkWalkTest, FollowsEachLinkFromTheFolderThatHoldsIt) {
  fs::create_directories(dir_ / "sub" / "deep");
  std::ofstream(dir_ / "real.txt") << "x";
  Link("sub/up", "../real.txt");
  Link("to-up", "sub/up");
  Link("absolute", (dir_ / "real.txt").string());
  Link("res.json", "real.json");
  Link("first", "second");
  Link("second", "sub/third.json");
  Link("deep", "sub/deep");
  Link("to-dir", "sub");
  const std::string d = dir_.string();
  const struct {
    const char* name;
    std::string path;
    std::string want;
  } rows[] = {
      {"a plain file", d + "/real.txt", "path " + d + "/real.txt"},
      {"a link up from its folder", d + "/to-up", "path " + d + "/real.txt"},
      {"an absolute link", d + "/absolute", "path " + d + "/real.txt"},
      {"a dangling link", d + "/res.json", "path " + d + "/real.json"},
      {"a chain of dangling links", d + "/first", "path " + d + "/sub/third.json"},
      {"a missing folder on the way, as the kernel finds it", d + "/none/x/../y",
       "open " + d + "/none/x/../y: No such file or directory"},
      {"dot-dot after a link", d + "/deep/../x.json", "path " + d + "/sub/x.json"},
      {"a linked folder", d + "/to-dir/up", "path " + d + "/real.txt"},
      {"dots and slashes", d + "//./sub/.//deep/..", "path " + d + "/sub"},
      {"the root", "/..", "path /"},
      // "." is looked up in a folder that must be there; a trailing slash
      // only asks that the missing name be made a folder.
      {"a dot in a missing folder", d + "/missing/.",
       "open " + d + "/missing/.: No such file or directory"},
      {"a missing folder named with a slash", d + "/missing/", "path " + d + "/missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Walked(row.path), row.want);
  }
  // Only a folder may stand where the path or a link's text ends in a slash.
  Link("to-folder", "dirx/");
  const struct {
    std::string path;
    bool names_folder;
  } ends[] = {{d + "/to-folder", true}, {d + "/sub/", true},      {d + "/sub/.", true},
              {d + "/sub/..", true},    {d + "/res.json", false}, {d + "/to-dir/deep", false}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.path);
    const Result<LinkWalk> walk = WalkLinks(end.path);
    ASSERT_TRUE(walk) << walk.error().Message();
    EXPECT_EQ(walk->names_folder, end.names_folder);
  }
  // Relative to the working folder.
  const fs::path was = fs::current_path();
  fs::current_path(dir_ / "sub");
  EXPECT_EQ(Walked("../res.json"), "path " + d + "/real.json");
  fs::current_path(was);
}

// Whether the walk ended at the existing file `want`, told by its inode.
::testing::AssertionResult EndsAt(const Result<LinkWalk>& walk, const std::string& want) {
  if (!walk) return ::testing::AssertionFailure() << walk.error().Message();
  struct stat reached {
  }, wanted{};
  const bool found =
      ::fstatat(walk->folder.Get(), walk->name.c_str(), &reached, AT_SYMLINK_NOFOLLOW) == 0;
  if (!found || ::stat(want.c_str(), &wanted) != 0)
    return ::testing::AssertionFailure() << "nothing at " << walk->name;
  if (reached.st_dev != wanted.st_dev || reached.st_ino != wanted.st_ino)
    return ::testing::AssertionFailure() << "another file than " << want;
  return ::testing::AssertionSuccess();
}

// A working folder deeper than the longest path text the system takes:
// the walk holds folders, not a joined text, so it reaches what the
// kernel reaches from there, a ".." after a long link's name included.
TEST_F(LinkWalkTest, AWorkingFolderPastThePathLimitIsWalkedFromItsDescriptor) {
  fs::create_directories(dir_ / "far" / "sub");
  std::ofstream(dir_ / "far" / "x") << "far";
  const fs::path was = fs::current_path();
  const std::string level(200, 'd');
  int depth = 0;
  // Climbs out however the test ends: a failed assertion must not leave
  // every later test 4 KB deep.
  struct ClimbOut {
    const std::string& level;
    const fs::path& was;
    int& depth;
    ~ClimbOut() {
      ::unlink(std::string(250, 'L').c_str());
      ::unlink("x");
      for (; depth > 0; --depth) {
        if (::chdir("..") != 0) break;
        ::rmdir(level.c_str());
      }
      fs::current_path(was);
    }
  } climb_out{level, was, depth};
  for (; depth < 21; ++depth) {
    if (::mkdir(level.c_str(), 0700) != 0 || ::chdir(level.c_str()) != 0) break;
  }
  ASSERT_EQ(depth, 21);
  std::ofstream("x") << "near";
  const std::string link(250, 'L');
  ASSERT_EQ(::symlink((dir_ / "far" / "sub").c_str(), link.c_str()), 0);
  EXPECT_TRUE(EndsAt(WalkLinks(link + "/../x"), (dir_ / "far" / "x").string()));
  const Result<LinkWalk> here = WalkLinks("out.json");
  ASSERT_TRUE(here) << here.error().Message();
  struct stat cwd {
  }, held{};
  ASSERT_EQ(::stat(".", &cwd), 0);
  ASSERT_EQ(::fstat(here->folder.Get(), &held), 0);
  EXPECT_EQ(held.st_ino, cwd.st_ino);
  EXPECT_EQ(here->name, "out.json");
  EXPECT_FALSE(here->target);
}

// A chain of n links ending at a file: as the kernel, the walk follows 40
// and refuses the 41st, and a loop is refused the same way.
TEST_F(LinkWalkTest, FollowsAtMostFortyLinksAsTheKernelDoes) {
  std::ofstream(dir_ / "end.txt") << "x";
  const std::string loop_error = std::string(": ") + std::strerror(ELOOP);
  for (const int n : {39, 40, 41}) {
    SCOPED_TRACE(n);
    const std::string prefix = "chain" + std::to_string(n) + "-";
    for (int i = 0; i < n; ++i) {
      Link(prefix + std::to_string(i), i + 1 < n ? prefix + std::to_string(i + 1) : "end.txt");
    }
    const std::string start = (dir_ / (prefix + "0")).string();
    struct stat st {};
    const bool kernel_follows = ::stat(start.c_str(), &st) == 0;
    EXPECT_EQ(kernel_follows, n <= 40);
    EXPECT_EQ(Walked(start), kernel_follows ? "path " + (dir_ / "end.txt").string()
                                            : "open " + start + loop_error);
  }
  Link("a", "b");
  Link("b", "a");
  const std::string a = (dir_ / "a").string();
  EXPECT_EQ(Walked(a), "open " + a + loop_error);
}

// Every name of a descriptor of this process, directly or through links,
// leads to the descriptor; a number written otherwise than the system
// writes it names nothing.
TEST_F(LinkWalkTest, ReachesTheDescriptorsOfThisProcessByEveryName) {
  const std::string pid = std::to_string(::getpid());
  Link("to-stderr", "/dev/stderr");
  Link("fds", "/dev/fd");
  Link("via", "to-stderr");
  const struct {
    std::string path;
    std::string want;
  } rows[] = {
      {"/dev/stdin", "descriptor 0"},
      {"/dev/stdout", "descriptor 1"},
      {"/dev/stderr", "descriptor 2"},
      {"/dev/fd/7", "descriptor 7"},
      {"/proc/self/fd/2", "descriptor 2"},
      {"/proc/thread-self/fd/1", "descriptor 1"},
      {"/proc/" + pid + "/fd/3", "descriptor 3"},
      {"/proc/" + pid + "/task/" + pid + "/fd/12", "descriptor 12"},
      {"/dev/../dev/./stdout", "descriptor 1"},
      {(dir_ / "via").string(), "descriptor 2"},
      {(dir_ / "fds" / "4").string(), "descriptor 4"},
      {"/dev/fd/01", "path /proc/" + pid + "/fd/01"},
      // Where the text no longer tells, the object the link leads to does.
      {"/proc/self/../self/fd/2", "descriptor 2"},
      {"/proc/self/root/proc/self/fd/1", "descriptor 1"},
      {"/proc/thread-self/root/proc/" + pid + "/task/" + pid + "/fd/1", "descriptor 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(Walked(row.path), row.want);
  }
  // Before more parts a descriptor's name is the folder it holds.
  fs::create_directory(dir_ / "held");
  const int held = ::open((dir_ / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string in_held = "path " + (dir_ / "held" / "x.json").string();
  EXPECT_EQ(Walked("/dev/fd/" + std::to_string(held) + "/x.json"), in_held);
  EXPECT_EQ(Walked("/proc/self/fd/" + std::to_string(held) + "/x.json"), in_held);
  ::close(held);
}

}  // namespace
}  // namespace rv
