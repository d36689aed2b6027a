#include "base/file_replacement.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_replacement_seam.h"
#include "base/interrupts.h"
#include "base/io.h"
#include "base/link_walk_seam.h"
#include "base/output_target.h"
#include "base/start_descriptors.h"
#include "support/captured_log.h"
#include "support/folder_entries.h"
#include "support/temp_folder.h"

namespace rv {
namespace {

namespace fs = std::filesystem;

class FileReplacementTest : public testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names() const { return test_support::FolderNames(dir_); }

  test_support::TempFolder folder_{"rv-replace"};
  const fs::path dir_ = folder_.path();
  mode_t old_umask_ = 0;
};

TEST_F(FileReplacementTest, CommitPutsTheNewFileInPlaceWithTheRightMode) {
  struct Case {
    const char* name;
    bool existed;
    unsigned old_mode;
    unsigned want_mode;
  } cases[] = {
      {"new file: the given mode less the umask", false, 0, 0644},
      {"existing file: its own mode", true, 0640, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path("out.c");
    fs::remove(out);
    if (c.existed) {
      Write(out, "old bytes");
      ::chmod(out.c_str(), c.old_mode);
    }
    auto file = FileReplacement::Create(out, 0666, CommitSync::kSynced);
    ASSERT_TRUE(file) << file.error().Message();
    ASSERT_TRUE((*file)->Writer().Write("new "));
    // Nothing changes at the path until the commit.
    EXPECT_EQ(fs::exists(out) ? Read(out) : "absent", c.existed ? "old bytes" : "absent");
    ASSERT_TRUE((*file)->Writer().Write("bytes"));
    ASSERT_TRUE((*file)->Commit());
    EXPECT_EQ(Read(out), "new bytes");
    EXPECT_EQ(Mode(out), c.want_mode);
    EXPECT_EQ(Names(), std::vector<std::string>{"out.c"});
  }
}

// A read-only file is refused as a plain write would refuse it (as root it
// may be written, and is replaced keeping its mode).
TEST_F(FileReplacementTest, AReadOnlyFileIsWrittenOnlyWhereItCouldBe) {
  const std::string out = Path("ro.c");
  Write(out, "kept");
  ::chmod(out.c_str(), 0444);
  const bool writable = ::access(out.c_str(), W_OK) == 0;
  auto file = FileReplacement::Create(out, 0666, CommitSync::kSynced);
  ASSERT_EQ(file.has_value(), writable);
  if (!writable) {
    EXPECT_EQ(file.error().Message(), "open " + out + ": Permission denied");
  } else {
    ASSERT_TRUE((*file)->Writer().Write("new"));
    ASSERT_TRUE((*file)->Commit());
  }
  EXPECT_EQ(Read(out), writable ? "new" : "kept");
  EXPECT_EQ(Mode(out), 0444u);
  EXPECT_EQ(Names(), std::vector<std::string>{"ro.c"});
}

// A name with no room for the hidden file's longer one: the content waits in
// an unnamed file in TMPDIR and is copied over the file at the commit, still
// only then, and nothing is left in either folder.
TEST_F(FileReplacementTest, ANameTooLongForTheHiddenFileIsHeldUntilTheCommit) {
  const std::string name(250, 'n');
  const std::string out = Path(name);
  test_support::TempFolder tmp("rv-replace-tmp");
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmpdir = saved ? saved : "";
  ::setenv("TMPDIR", tmp.str().c_str(), 1);
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    Write(out, "old");
    {
      auto file = FileReplacement::Create(out, 0666, CommitSync::kSynced);
      ASSERT_TRUE(file) << file.error().Message();
      ASSERT_TRUE((*file)->Writer().Write("new"));
      EXPECT_EQ(Read(out), "old");
      if (commit) {
        ASSERT_TRUE((*file)->Commit());
      }
    }
    EXPECT_EQ(Read(out), commit ? "new" : "old");
    EXPECT_EQ(Names(), std::vector<std::string>{name});
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
  if (saved) {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(FileReplacementTest, WithoutCommitThePathIsUntouchedAndNothingIsLeft) {
  const std::string kept = Path("kept.c");
  Write(kept, "the user's file");
  {
    auto file = FileReplacement::Create(kept, 0666, CommitSync::kSynced);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->Writer().Write(std::string(200000, 'x')));
  }
  EXPECT_EQ(Read(kept), "the user's file");
  {
    auto file = FileReplacement::Create(Path("never.c"), 0666, CommitSync::kSynced);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->Writer().Write("partial"));
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"kept.c"});
}

TEST_F(FileReplacementTest, ASymlinkKeepsPointingAtItsReplacedTarget) {
  const std::string target = Path("target.c");
  const std::string link = Path("link.c");
  Write(target, "old");
  fs::create_symlink(target, link);
  auto file = FileReplacement::Create(link, 0666, CommitSync::kSynced);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Writer().Write("new"));
  ASSERT_TRUE((*file)->Commit());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(target), "new");
}

TEST_F(FileReplacementTest, DevicesAreWrittenInPlace) {
  auto null = FileReplacement::Create("/dev/null", 0666, CommitSync::kSynced);
  ASSERT_TRUE(null) << null.error().Message();
  ASSERT_TRUE((*null)->Writer().Write("gone"));
  EXPECT_TRUE((*null)->Commit());
  EXPECT_FALSE(fs::is_regular_file("/dev/null"));

  // Bytes a device refuses are the commit's failure, named by its path.
  auto full = FileReplacement::Create("/dev/full", 0666, CommitSync::kSynced);
  ASSERT_TRUE(full);
  ASSERT_TRUE((*full)->Writer().Write("lost"));
  Result<void> committed = (*full)->Commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().Message().rfind("write /dev/full: ", 0), 0u)
      << committed.error().Message();
}

// A folder on the way that is missing, and a working folder removed since
// the run went into it, fail as the kernel's open fails, naming the path.
TEST_F(FileReplacementTest, AFolderThatIsMissingFailsAtCreateNamingThePath) {
  const std::string out = Path("no/such/folder/out.c");
  auto file = FileReplacement::Create(out, 0666, CommitSync::kSynced);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "open " + out + ": No such file or directory");

  const fs::path was = fs::current_path();
  fs::create_directory(dir_ / "gone");
  fs::current_path(dir_ / "gone");
  fs::remove(dir_ / "gone");
  auto in_gone = FileReplacement::Create("out.json", 0666, CommitSync::kSynced);
  fs::current_path(was);
  ASSERT_FALSE(in_gone);
  EXPECT_EQ(in_gone.error().Message(), "open out.json: No such file or directory");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Where a new file in the path's place would differ from the old one in
// more than its content (another name of it, its attributes, its owner),
// the content is copied over the old file at the commit: the same file,
// with the new bytes, and nothing left beside it. Rows that need another
// user run the replacement in a child process as `nobody`.
TEST_F(FileReplacementTest, WhereARenameWouldLoseSomethingTheContentIsCopiedOver) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<bool(const std::string& out)> set_up;  // false: not here
    std::function<void(const std::string& out)> check;
  };
  const std::string other = Path("other-name.c");
  const Case cases[] = {
      {"another hard link", false,
       [&](const std::string& out) { return ::link(out.c_str(), other.c_str()) == 0; },
       [&](const std::string&) {
         EXPECT_EQ(Read(other), "new bytes");
         fs::remove(other);
       }},
      {"an extended attribute", false,
       [](const std::string& out) {
         return ::setxattr(out.c_str(), "user.origin", "kept", 4, 0) == 0;
       },
       [](const std::string& out) {
         char value[8] = {};
         EXPECT_EQ(::getxattr(out.c_str(), "user.origin", value, sizeof value), 4);
         EXPECT_EQ(std::string(value), "kept");
       }},
      {"another user's file writable by a group of the writer", true,
       [](const std::string& out) { return ::chmod(out.c_str(), 0664) == 0; },
       [](const std::string& out) { EXPECT_EQ(Mode(out), 0664u); }},
      {"another user's world-writable file in a sticky shared folder", true,
       [&](const std::string& out) {
         return ::chmod(out.c_str(), 0666) == 0 && ::chmod(dir_.c_str(), 01777) == 0;
       },
       [&](const std::string& out) {
         EXPECT_EQ(Mode(out), 0666u);
         ::chmod(dir_.c_str(), 0700);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    const std::string out = Path("out.c");
    Write(out, "old bytes, longer than the new");
    if (!c.set_up(out)) continue;  // the file system has no such thing
    struct stat before {};
    ASSERT_EQ(::stat(out.c_str(), &before), 0);
    auto replace = [&]() -> Result<void> {
      auto file = FileReplacement::Create(out, 0666, CommitSync::kSynced);
      if (!file) return Fail(file.error());
      RV_TRY((*file)->Writer().Write("new bytes"));
      return (*file)->Commit();
    };
    if (c.needs_root) {
      // The folder open to the writer, the file the test's own, in a group
      // the writer is in.
      ::chmod(dir_.c_str(), (before.st_mode & 01000) | 0777);
      const gid_t group = 100;
      ASSERT_EQ(::chown(out.c_str(), 0, group), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        const gid_t groups[] = {group};
        if (::setgroups(1, groups) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
          ::_exit(3);
        ::_exit(replace() ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
      if ((before.st_mode & 01000) == 0) ::chmod(dir_.c_str(), 0700);
    } else {
      Result<void> replaced = replace();
      ASSERT_TRUE(replaced) << replaced.error().Message();
    }
    struct stat after {};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_EQ(Read(out), "new bytes");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    c.check(out);
    EXPECT_EQ(Names(), std::vector<std::string>{"out.c"});
    fs::remove(out);
  }
}

// A copy in place that the file-size limit would stop half-way is refused
// before the first byte is overwritten: both names of the file keep the
// earlier bytes. The limit is lowered only once the new content is written
// (in a child process, which the limit then binds), as when the content
// waited where the limit did not stop it.
TEST_F(FileReplacementTest, ACopyPastTheFileSizeLimitLeavesTheFileWhole) {
  const std::string out = Path("out.c");
  const std::string other = Path("other-name.c");
  const std::string earlier(1000, 'e');
  Write(out, earlier);
  ASSERT_EQ(::link(out.c_str(), other.c_str()), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
    if (!file || !(*file)->Writer().Write(std::string(100000, 'n'))) ::_exit(3);
    const rlimit limit = {50000, 50000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    Result<void> committed = (*file)->Commit();
    const bool refused =
        !committed && committed.error().Message() ==
                          "write " + out + ": File too large; the earlier file is kept";
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const std::string& name : {out, other}) {
    const std::string now = Read(name);
    EXPECT_TRUE(now == earlier) << name << ": " << now.size() << " bytes";
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"other-name.c", "out.c"}));
}

// A path that leads to a standard descriptor found closed at start (which
// then holds /dev/null) is refused with that stream's error, however it
// names the descriptor, and one that leads to a descriptor not open at
// start is refused as such; the same names of a descriptor its caller
// opened, and /dev/null itself, are written as before. Each row runs in a child
// process whose descriptors 0-2 are closed or on /dev/null as the row
// says (never the test's own streams), working in the test's folder.
TEST_F(FileReplacementTest, ANameOfAStandardStreamClosedAtStartIsRefused) {
  fs::create_symlink("/dev/stdout", dir_ / "to-stdout");
  fs::create_symlink("to-stdout", dir_ / "chain");
  fs::create_symlink("/dev/fd", dir_ / "fds");
  fs::create_directory(dir_ / "sub");
  struct Case {
    std::string path;  // "{pid}" stands for the child's
    std::vector<int> closed;
    const char* refused;  // the stream's error; nullptr: created
  };
  const char* kOut = "standard output is closed";
  const Case cases[] = {
      {"/dev/stdout", {1}, kOut},
      {"/dev/fd/1", {1}, kOut},
      {"/proc/self/fd/1", {1}, kOut},
      {"/proc/{pid}/fd/1", {1}, kOut},
      {"/proc/thread-self/fd/1", {1}, kOut},
      {"/proc/{pid}/task/{pid}/fd/1", {1}, kOut},
      {"/dev/../dev/./stdout", {1}, kOut},
      {"chain", {1}, kOut},
      {"sub/../fds/./1", {1}, kOut},
      {"/dev/stderr", {2}, "standard error is closed"},
      {"/proc/self/fd/2", {1, 2}, "standard error is closed"},
      {"/dev/stdin", {0}, "standard input is closed"},
      {"fds/0", {0, 1, 2}, "standard input is closed"},
      {"/dev/fd/900", {}, "descriptor 900 was not open when the run started"},
      {"/proc/self/fd/900", {1}, "descriptor 900 was not open when the run started"},
      {"/dev/stdout", {}, nullptr},
      {"chain", {0, 2}, nullptr},
      {"/dev/stderr", {1}, nullptr},
      {"/dev/null", {0, 1, 2}, nullptr},
      {"new.txt", {0, 1, 2}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    auto with_pid = [&c](pid_t pid) {
      std::string path = c.path;
      for (size_t at; (at = path.find("{pid}")) != std::string::npos;)
        path.replace(at, 5, std::to_string(pid));
      return path;
    };
    if (child == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) {
        if (std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end()) {
          ::close(fd);
        } else {
          ::dup2(null, fd);
        }
      }
      ::close(null);
      RecordInheritedAndOpenStandardDescriptors();
      if (::chdir(dir_.c_str()) != 0) ::_exit(3);
      auto file = FileReplacement::Create(with_pid(::getpid()), 0666, CommitSync::kUnsynced);
      const std::string said = file ? "created" : file.error().Message();
      if (file) file->reset();
      ::_exit(WriteAll(report[1], said) ? 0 : 3);
    }
    ::close(report[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
      said.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(said, c.refused ? "open " + with_pid(child) + ": " + c.refused : "created");
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"chain", "fds", "sub", "to-stdout"}));
}

// A dangling symlink keeps pointing where it did, and the file it names
// appears only complete: until the commit it does not exist (the content
// waits in a hidden file beside it, which a drop removes). Each link of a
// chain is read from the folder that holds it; a link into a missing folder
// fails at Create, naming the path.
TEST_F(FileReplacementTest, ADanglingSymlinkGetsItsFileOnlyComplete) {
  fs::create_directory(dir_ / "sub");
  fs::create_symlink("real.json", dir_ / "res.json");
  fs::create_symlink("sub/hop", dir_ / "chain.json");
  fs::create_symlink("../far.json", dir_ / "sub" / "hop");
  const struct {
    const char* link;
    const char* file;  // what it leads to
  } rows[] = {{"res.json", "real.json"}, {"chain.json", "far.json"}};
  for (const auto& row : rows) {
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(std::string(row.link) + (commit ? " committed" : " dropped"));
      {
        auto file = FileReplacement::Create(Path(row.link), 0666, CommitSync::kUnsynced);
        ASSERT_TRUE(file) << file.error().Message();
        ASSERT_TRUE((*file)->Writer().Write("new"));
        EXPECT_FALSE(fs::exists(dir_ / row.file));
        const std::vector<std::string> names = Names();
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [&](const std::string& n) {
                                  return n.starts_with("." + std::string(row.file) + ".");
                                }),
                  1);
        if (commit) {
          ASSERT_TRUE((*file)->Commit());
        }
      }
      EXPECT_TRUE(fs::is_symlink(dir_ / row.link));
      EXPECT_EQ(fs::exists(dir_ / row.file), commit);
      if (commit) {
        EXPECT_EQ(Read(Path(row.file)), "new");
        EXPECT_EQ(Mode(Path(row.file)), 0644u);
      }
    }
  }
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"chain.json", "far.json", "real.json", "res.json", "sub"}));
  fs::create_symlink("none/x.json", dir_ / "lost.json");
  auto lost = FileReplacement::Create(Path("lost.json"), 0666, CommitSync::kUnsynced);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "open " + Path("lost.json") + ": No such file or directory");
}

// Where the kernel would make no file through a dangling link, none is made
// and nothing it leads to is touched: a link whose text asks for a folder,
// and one whose ".." comes after a missing folder (the kernel finds
// nothing; the walk would reach a file of the user's, here read-only and
// with a second hard link).
TEST_F(FileReplacementTest, ADanglingLinkTheKernelCannotFollowMakesNoFile) {
  Write(Path("keep.json"), "precious");
  fs::permissions(dir_ / "keep.json",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_hard_link(dir_ / "keep.json", dir_ / "keep-link.json");
  fs::create_symlink("nodir/../keep.json", dir_ / "past-missing.json");
  fs::create_symlink("nodir/../new.json", dir_ / "past-missing-new.json");
  fs::create_symlink("dirx/", dir_ / "to-folder.json");
  const struct {
    const char* link;
    const char* reason;
  } rows[] = {{"past-missing.json", "No such file or directory"},
              {"past-missing-new.json", "No such file or directory"},
              {"to-folder.json", "Is a directory"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    auto file = FileReplacement::Create(Path(row.link), 0666, CommitSync::kUnsynced);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message(), "open " + Path(row.link) + ": " + row.reason);
  }
  EXPECT_EQ(Read(Path("keep.json")), "precious");
  EXPECT_EQ(Read(Path("keep-link.json")), "precious");
  EXPECT_EQ(fs::hard_link_count(dir_ / "keep.json"), 2u);
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"keep-link.json", "keep.json", "past-missing-new.json",
                                      "past-missing.json", "to-folder.json"}));
}

// The kernel's rule for links in shared folders, applied by the walk: in
// a sticky folder that others may write, a link that is neither the
// follower's nor the folder owner's is refused, and nothing is made where
// it leads; its owner follows it; without the rule anyone does. The seam
// stands for the setting and for the follower, so the machine's setting
// is never changed: the link is the test's, the folder another user's (a
// folder of the test's given to nobody where the test is root, else /tmp
// where root owns it).
TEST_F(FileReplacementTest, ANeighboursLinkInASharedFolderIsRefusedAsTheKernelRefusesIt) {
  std::string shared;
  if (::geteuid() == 0) {
    shared = Path("shared");
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  } else {
    shared = "/tmp";
  }
  struct stat folder {};
  ASSERT_EQ(::stat(shared.c_str(), &folder), 0);
  if (folder.st_uid == ::geteuid()) GTEST_SKIP() << "no shared folder of another user here";
  ASSERT_EQ(::chmod(shared.c_str(), 01777) == 0 || (folder.st_mode & 01002) == 01002, true);
  const std::string made = Path("made.json");
  const std::string link = shared + "/rv-link-" + dir_.filename().string() + ".json";
  fs::create_symlink(made, link);
  const uid_t other = ::geteuid() == 0 ? 12345 : 0;
  const struct {
    const char* name;
    bool protects;
    uid_t follower;
    bool followed;
  } rows[] = {{"another user, the rule on", true, other, false},
              {"the link's owner", true, ::geteuid(), true},
              {"another user, the rule off", false, other, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetLinkWalkSeamForTesting({.protected_symlinks = row.protects, .effective_user = row.follower});
    auto file = FileReplacement::Create(link, 0666, CommitSync::kUnsynced);
    SetLinkWalkSeamForTesting({});
    ASSERT_EQ(file.has_value(), row.followed) << (file ? "" : file.error().Message());
    if (!row.followed) {
      EXPECT_EQ(file.error().Message(), "open " + link + ": Permission denied");
    } else {
      ASSERT_TRUE((*file)->Writer().Write("new"));
      ASSERT_TRUE((*file)->Commit());
    }
    EXPECT_EQ(fs::exists(made), row.followed);
    fs::remove(made);
  }
  fs::remove(link);
}

// A folder on the way swapped during the run (`current` retargeted from
// one release to the next, as a deploy does) right after the hidden file is
// made: the output goes into the folder resolved before, by a rename there
// or by a copy over the file there (one with a second hard link), and
// nothing is left beside the file in either folder.
void SwapCurrent(int, const std::string&) {
  const char* dir = std::getenv("RV_SWAP_DIR");
  const std::string swapped = std::string(dir) + "/current.new";
  fs::create_symlink("rel-b", swapped);
  fs::rename(swapped, std::string(dir) + "/current");
}

TEST_F(FileReplacementTest, AFolderSwappedDuringTheRunKeepsTheOutputWhereItWasResolved) {
  ::setenv("RV_SWAP_DIR", dir_.c_str(), 1);
  for (const bool hard_linked : {false, true}) {
    SCOPED_TRACE(hard_linked ? "copied over in place" : "renamed over");
    for (const char* rel : {"rel-a", "rel-b"}) {
      fs::create_directories(dir_ / rel);
      Write(Path(std::string(rel) + "/res.json"), std::string("earlier ") + rel);
    }
    if (hard_linked) fs::create_hard_link(dir_ / "rel-a" / "res.json", dir_ / "rel-a" / "other");
    fs::create_symlink("rel-a", dir_ / "current");
    SetReplacementSeamForTesting({.after_create = &SwapCurrent});
    {
      auto file = FileReplacement::Create(Path("current/res.json"), 0666, CommitSync::kUnsynced);
      SetReplacementSeamForTesting({});
      ASSERT_TRUE(file) << file.error().Message();
      ASSERT_TRUE((*file)->Writer().Write("new"));
      Result<void> committed = (*file)->Commit();
      ASSERT_TRUE(committed) << committed.error().Message();
    }
    EXPECT_EQ(fs::read_symlink(dir_ / "current"), "rel-b");
    EXPECT_EQ(Read(Path("rel-a/res.json")), "new");
    EXPECT_EQ(Read(Path("rel-b/res.json")), "earlier rel-b");
    if (hard_linked) {
      EXPECT_EQ(Read(Path("rel-a/other")), "new");
    }
    const std::vector<std::string> a_names = test_support::FolderNames(dir_ / "rel-a");
    const std::vector<std::string> want_a = hard_linked
                                                ? std::vector<std::string>{"other", "res.json"}
                                                : std::vector<std::string>{"res.json"};
    EXPECT_EQ(a_names, want_a);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "rel-b"), fs::directory_iterator()), 1);
    for (const char* name : {"current", "rel-a", "rel-b"}) fs::remove_all(dir_ / name);
  }
  ::unsetenv("RV_SWAP_DIR");
}

// A link put in the file's place after the output was resolved (at the
// run's start) is not followed: the new file takes the link's place, and
// nothing is made where the link leads.
TEST_F(FileReplacementTest, ALinkPutInTheFilesPlaceAfterTheStartIsNotFollowed) {
  const std::string out = Path("out.json");
  Write(out, "earlier");
  Result<OutputTarget> target = ResolveOutputTarget(out);
  ASSERT_TRUE(target) << target.error().Message();
  fs::remove(out);
  fs::create_symlink("elsewhere.json", out);
  auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced, std::move(*target));
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Writer().Write("new"));
  ASSERT_TRUE((*file)->Commit());
  EXPECT_FALSE(fs::is_symlink(out));
  EXPECT_EQ(Read(out), "new");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.json"});
}

// Two runs copying over one file at once (it has a second hard link): the
// first, in a child, is held right after the first piece of its copy while
// the second commits. The second waits for the first to cut the file, then
// writes whole, so the file ends as one of the two whole contents; a second
// that finds the file held past the bound gives up with the file as the
// first leaves it.
int first_piece_pipe = -1;
int go_on_pipe = -1;  // where the first waits until the second gave up; -1: a while
void HoldTheFirstCopy() {
  (void)WriteAll(first_piece_pipe, "x");
  char go = 0;
  // Time for the second to reach the lock (or, unlocked, to write it all).
  if (go_on_pipe < 0 || ::read(go_on_pipe, &go, 1) != 1) ::usleep(300 * 1000);
}

TEST_F(FileReplacementTest, TwoCopiesOverOneFileWriteOneAfterTheOther) {
  const std::string out = Path("out.json");
  const std::string a(300000, 'a');
  const std::string b(200000, 'b');
  auto replace = [&](const std::string& content) -> Result<void> {
    auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
    if (!file) return Fail(file.error());
    RV_TRY((*file)->Writer().Write(content));
    return (*file)->Commit();
  };
  for (const int bound : {-1, 50}) {
    SCOPED_TRACE(bound < 0 ? "waits" : "gives up");
    Write(out, "earlier");
    ASSERT_EQ(::link(out.c_str(), Path("other").c_str()), 0);
    int piece[2], go_on[2];
    ASSERT_EQ(::pipe2(piece, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go_on, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      first_piece_pipe = piece[1];
      // A second that gives up must find the first still writing, however
      // slow it is to come: the first goes on only once told.
      if (bound >= 0) go_on_pipe = go_on[0];
      SetReplacementSeamForTesting(
          {.copy_piece = 4096, .after_first_copy_piece = &HoldTheFirstCopy});
      ::_exit(replace(a) ? 0 : 1);
    }
    ::close(piece[1]);
    char got = 0;
    ASSERT_EQ(::read(piece[0], &got, 1), 1);
    ::close(piece[0]);
    SetReplacementSeamForTesting({.lock_wait_ms = bound});
    Result<void> second = replace(b);
    SetReplacementSeamForTesting({});
    (void)WriteAll(go_on[1], "x");
    ::close(go_on[0]);
    ::close(go_on[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string now = Read(out);
    if (bound < 0) {
      ASSERT_TRUE(second) << second.error().Message();
      EXPECT_TRUE(now == a || now == b) << now.size() << " bytes, " << now.substr(0, 1) << " first";
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().Message(),
                "write " + out + ": another process holds a lock on it; the earlier file is kept");
      EXPECT_TRUE(now == a) << now.size() << " bytes";
    }
    EXPECT_EQ(Read(Path("other")), now);
    EXPECT_EQ(Names(), (std::vector<std::string>{"other", "out.json"}));
    fs::remove(Path("other"));
  }
}

// A path through /proc/P/root of a process in another mount namespace
// leads into that namespace: a link there is followed there, and the file
// it names in that namespace gets the content, not the same path in the
// run's own. The child makes a tmpfs of its own over an empty folder and
// a dangling link in it, then checks what it finds once the parent wrote.
TEST_F(FileReplacementTest, AnOutputThroughAnotherProcessesRootLandsInItsNamespace) {
  const std::string ns = Path("ns");
  fs::create_directory(ns);
  int ready[2], written[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(written, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char go = 0;
    const bool own = (::unshare(CLONE_NEWNS) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) &&
                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     ::mount("tmpfs", ns.c_str(), "tmpfs", 0, "size=1m") == 0 &&
                     ::symlink("real.json", (ns + "/res.json").c_str()) == 0;
    (void)WriteAll(ready[1], own ? "y" : "n");
    if (!own) ::_exit(0);
    if (::read(written[0], &go, 1) != 1) ::_exit(3);
    ::_exit(Read(ns + "/real.json") == "new" ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(written[0]);
  char own = 0;
  ASSERT_EQ(::read(ready[0], &own, 1), 1);
  ::close(ready[0]);
  Result<void> committed;
  if (own == 'y') {
    auto file = FileReplacement::Create(
        "/proc/" + std::to_string(child) + "/root" + ns + "/res.json", 0666, CommitSync::kUnsynced);
    committed = file ? (*file)->Writer().Write("new") : Fail(file.error());
    if (committed) committed = (*file)->Commit();
  }
  (void)WriteAll(written[1], "x");
  ::close(written[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (own != 'y') GTEST_SKIP() << "cannot make a mount namespace here";
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::is_empty(ns));
}

// An interrupt while a copy waits for another writer of the file ends the
// run at once, as it would end a run that waits for nothing: the file as
// the other writer has it, no hidden file left. The child waits on a lock
// this test holds; a child still alive long after the signal is one that
// held the signal off while it waited.
TEST_F(FileReplacementTest, AnInterruptWhileACopyWaitsForAnotherWriterEndsTheRun) {
  const std::string out = Path("out.json");
  Write(out, "earlier");
  ASSERT_EQ(::link(out.c_str(), Path("other").c_str()), 0);
  const int held = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    TakeInterruptsOnOneThread();
    SetReplacementSeamForTesting({.lock_wait_ms = 60 * 1000});
    auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
    if (!file || !(*file)->Writer().Write("new")) ::_exit(3);
    (void)(*file)->Commit();
    ::_exit(4);
  }
  // Sent once the child holds its hidden file; it may not wait yet, which
  // ends it the same way.
  for (int i = 0; i < 10000 && Names().size() < 3; ++i) ::usleep(1000);
  ::kill(child, SIGTERM);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 20000 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i)
    ::usleep(1000);
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "the run did not end on the signal while it waited";
  }
  ::close(held);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(Read(out), "earlier");
  EXPECT_EQ(Names(), (std::vector<std::string>{"other", "out.json"}));
}

// A file marked append-only or immutable is refused when the replacement
// is made, before any content is written: neither a rename over it nor a
// copy from its start could change it.
TEST_F(FileReplacementTest, AnAppendOnlyOrImmutableFileIsRefusedAtOnce) {
  for (const int flag : {FS_APPEND_FL, FS_IMMUTABLE_FL}) {
    SCOPED_TRACE(flag == FS_APPEND_FL ? "append-only" : "immutable");
    const std::string out = Path("marked.json");
    Write(out, "kept");
    const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool marked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                        (flags |= flag, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!marked) {
      ::close(fd);
      GTEST_SKIP() << "cannot mark a file here: " << std::strerror(errno);
    }
    auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
    flags &= ~flag;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message(), "open " + out + ": Operation not permitted");
    EXPECT_EQ(Read(out), "kept");
    EXPECT_EQ(Names(), std::vector<std::string>{"marked.json"});
    fs::remove(out);
  }
}

// A name that leaves no room for the hidden one, on a disk too small for
// the content: where the folder makes unnamed files, the content fills one
// of those and the write fails before anything is named; without, the
// content waits in TMPDIR (a folder of the test's own, with room) and the
// copy fails, having made a new file it then removes, or before it
// overwrites an existing one. Every way, the refusal says what the name
// holds: no file for a new name, the earlier file for an existing one.
TEST_F(FileReplacementTest, ALongNameOnAFullDiskSaysWhatItLeaves) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string disk = Path("disk");
  fs::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  test_support::TempFolder tmp("rv-replace-tmp");
  struct TmpdirFor {
    std::optional<std::string> saved;
    explicit TmpdirFor(const std::string& dir) {
      if (const char* was = std::getenv("TMPDIR")) saved = was;
      ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirFor() {
      if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
  } tmpdir_for(tmp.str());
  const std::string name(250, 'n');
  const std::string out = disk + "/" + name;
  for (const bool existed : {false, true}) {
    for (const bool unnamed : {false, true}) {
      SCOPED_TRACE(std::string(existed ? "an existing file, " : "a new name, ") +
                   (unnamed ? "unnamed in the folder" : "copied from TMPDIR"));
      if (existed) Write(out, "earlier");
      SetReplacementSeamForTesting({.no_unnamed_in_folder = !unnamed});
      auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
      SetReplacementSeamForTesting({});
      Result<void> committed;
      if (file) {
        committed = (*file)->Writer().Write(std::string(1 << 20, 'x'));
        if (committed) committed = (*file)->Commit();
      }
      ASSERT_TRUE(file) << file.error().Message();
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().Message(),
                "write " + out + ": No space left on device" +
                    (existed ? "; the earlier file is kept" : "; no file was written"));
      EXPECT_EQ(test_support::FolderNames(disk),
                existed ? std::vector<std::string>{name} : std::vector<std::string>{});
      if (existed) {
        EXPECT_EQ(Read(out), "earlier");
      }
      EXPECT_TRUE(fs::is_empty(tmp.path()));
      fs::remove(out);
    }
  }
}

// Sends SIGTERM to this process and returns once the signal thread has
// taken it and had time to end the process: what it does when nothing
// holds it off.
void InterruptHere(int, const std::string&) {
  ::kill(::getpid(), SIGTERM);
  for (sigset_t pending; sigpending(&pending) == 0 && sigismember(&pending, SIGTERM);)
    ::usleep(1000);
  ::usleep(500 * 1000);
}

// An interrupt that comes right after a file is made by name (the seam
// sends it there) ends the run without leaving that file: the hidden file
// beside the output, and the named stand-in for the unnamed file in TMPDIR
// (a name too long for a hidden file sends the content there). Each row
// runs in a child that takes interrupts as the program does and waits for
// the signal to end it.
TEST_F(FileReplacementTest, AnInterruptRightAfterAFileIsMadeLeavesNothing) {
  const struct {
    const char* name;
    std::string file;
  } rows[] = {{"the hidden file", "out.json"}, {"the stand-in in TMPDIR", std::string(250, 'n')}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = Path(row.file);
    Write(out, "old");
    test_support::TempFolder tmp("rv-replace-tmp");
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("TMPDIR", tmp.str().c_str(), 1);
      TakeInterruptsOnOneThread();
      SetReplacementSeamForTesting(
          {.after_create = &InterruptHere, .named_temp_file = true, .no_unnamed_in_folder = true});
      auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
      for (;;) ::pause();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(Names(), std::vector<std::string>{row.file});
    EXPECT_EQ(Read(out), "old");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    fs::remove(out);
  }
}

// A run whose reader goes away (a write to a pipe whose read end is
// closed) while it holds a hidden file: started with SIGPIPE at its default
// action, it ends by SIGPIPE as an unblocked write would end it, whichever
// thread wrote, and removes the hidden file first; SIGPIPE sent to it does
// the same. Started with SIGPIPE ignored or blocked, the write fails with
// the system's reason and the run goes on, as it did before it took
// interrupts. Each row runs in a child that takes interrupts as the program
// does; an alarm ends a child that waits in vain.
TEST_F(FileReplacementTest, AReaderGoneEndsTheRunBySigpipeWithoutItsHiddenFile) {
  enum class Start { kDefault, kIgnored, kBlocked };
  enum class How { kWrite, kWriteOfAnotherThread, kSent };
  const struct {
    const char* name;
    Start start;
    How how;
  } rows[] = {
      {"a write", Start::kDefault, How::kWrite},
      {"a write of another thread", Start::kDefault, How::kWriteOfAnotherThread},
      {"sent to the process", Start::kDefault, How::kSent},
      {"a write, ignored at the start", Start::kIgnored, How::kWrite},
      {"a write, blocked at the start", Start::kBlocked, How::kWrite},
  };
  const std::string out = Path("out.json");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Write(out, "earlier");
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGPIPE, row.start == Start::kIgnored ? SIG_IGN : SIG_DFL);
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      ::sigprocmask(row.start == Start::kBlocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe_only, nullptr);
      ::alarm(60);
      TakeInterruptsOnOneThread();
      auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
      if (!file || !(*file)->Writer().Write("new") || !(*file)->Writer().Close()) ::_exit(3);
      int reader_gone[2];
      if (::pipe2(reader_gone, O_CLOEXEC) != 0) ::_exit(3);
      ::close(reader_gone[0]);
      Result<void> written;
      switch (row.how) {
        case How::kWrite: written = WriteAll(reader_gone[1], "line\n"); break;
        case How::kWriteOfAnotherThread:
          std::thread([&] { written = WriteAll(reader_gone[1], "line\n"); }).join();
          break;
        case How::kSent:
          ::kill(::getpid(), SIGPIPE);
          for (;;) ::pause();
      }
      const bool failed = !written && written.error().Message() == "Broken pipe";
      file->reset();
      ::_exit(failed ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (row.start == Start::kDefault) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"out.json"});
    EXPECT_EQ(Read(out), "earlier");
  }
}

// What a reader of a FIFO gets: opened on its own thread before the writer
// (blocking, as a reader that waits first does) and read to the end. Let
// go by Release where no writer came.
class FifoReader {
 public:
  explicit FifoReader(std::string path)
      : path_(std::move(path)), thread_([this] {
          const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return;
          char buf[4096];
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got_.append(buf, n);
          ::close(fd);
          done_ = true;
        }) {}
  // Ends the wait of a reader that no writer opened for: a writer of our
  // own opens and closes at once (nothing written), once the reader waits.
  std::string Release() {
    while (!done_) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      ::usleep(1000);
    }
    thread_.join();
    return got_;
  }

 private:
  std::string path_;
  std::string got_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// A FIFO named as an output whose reader waits first gets the whole
// result, written in place, and stays a FIFO.
TEST_F(FileReplacementTest, AFifoOutputsWaitingReaderGetsTheWholeResult) {
  const std::string out = Path("out.fifo");
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  FifoReader reader(out);
  const std::string result(300000, 'r');
  auto file = FileReplacement::Create(out, 0666, CommitSync::kSynced);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Writer().Write(result));
  Result<void> committed = (*file)->Commit();
  const std::string got = reader.Release();
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_TRUE(got == result) << got.size() << " bytes";
  struct stat st {};
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A shared folder for the rows of the kernel's rule on planted files: a
// sticky folder that others may write, owned by nobody, and what a
// neighbour (uid 12345) plants in it. Root only: the plants are chowned.
constexpr uid_t kFolderOwner = 65534;
constexpr uid_t kNeighbour = 12345;
enum class Plant { kFile, kFifo };
void PlantAs(const std::string& path, Plant plant, uid_t owner) {
  if (plant == Plant::kFifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
  } else {
    std::ofstream(path, std::ios::binary) << "planted";
  }
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

// A sticky folder that everyone may write, owned by another user (/tmp's
// shape).
void MakeSharedFolder(const std::string& shared) {
  fs::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), kFolderOwner, kFolderOwner), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
}

// The kernel's rule for an open that may create, applied where Create
// chooses how to write: a file or FIFO planted under an output's name in
// a shared folder after the name was resolved as free is refused unless
// the run or the folder's owner owns it or the setting is 0, root
// included (no capability passes it). The seam stands for the settings
// and the run's user. A refused plant keeps its bytes; a FIFO let by is
// written for its reader, a file is replaced.
TEST_F(FileReplacementTest, ANeighboursPlantInASharedFolderIsNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  const std::string shared = Path("shared");
  ASSERT_NO_FATAL_FAILURE(MakeSharedFolder(shared));
  const struct {
    const char* name;
    int setting;
    uid_t run_as;
    uid_t owner;
    bool written;
  } rows[] = {
      {"another user", 1, 23456, kNeighbour, false},
      {"root", 2, 0, kNeighbour, false},
      {"the setting 0", 0, 23456, kNeighbour, true},
      {"the run's own", 2, kNeighbour, kNeighbour, true},
      {"the folder owner's", 2, 23456, kFolderOwner, true},
  };
  for (const Plant plant : {Plant::kFile, Plant::kFifo}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(plant == Plant::kFifo ? "FIFO, " : "file, ") + row.name);
      const std::string out = shared + "/out.json";
      Result<OutputTarget> target = ResolveOutputTarget(out);
      ASSERT_TRUE(target) << target.error().Message();
      PlantAs(out, plant, row.owner);
      std::optional<FifoReader> reader;
      if (plant == Plant::kFifo) reader.emplace(out);
      SetLinkWalkSeamForTesting({.protected_regular = row.setting,
                                 .protected_fifos = row.setting,
                                 .effective_user = row.run_as});
      auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced, std::move(*target));
      Result<void> committed = file ? (*file)->Writer().Write("new") : Fail(file.error());
      if (committed) committed = (*file)->Commit();
      SetLinkWalkSeamForTesting({});
      const std::string fifo_got = reader ? reader->Release() : "";
      if (!row.written) {
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().Message(), "open " + out + ": Permission denied");
      } else {
        ASSERT_TRUE(committed) << committed.error().Message();
      }
      const std::string want = row.written ? "new" : plant == Plant::kFifo ? "" : "planted";
      EXPECT_EQ(plant == Plant::kFifo ? fifo_got : Read(out), want);
      EXPECT_EQ(fs::is_fifo(out), plant == Plant::kFifo);
      EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
      fs::remove(out);
    }
  }
}

// What a neighbour plants at the commit (from the replacement's seam): the
// name's earlier file, if any, goes first.
Plant planted_at_commit = Plant::kFile;
void PlantAtCommit(int folder, const std::string& name) {
  ::unlinkat(folder, name.c_str(), 0);
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  PlantAs(path, planted_at_commit, kNeighbour);
}

// A file or FIFO planted after the start, just before the commit, is
// refused there with the planted bytes kept and nothing left beside them:
// a new name taken by a rename or a link (a name too long for the hidden
// one), and a file copied over in place (a second hard link). The refusal
// opens nothing: a FIFO planted would make an open wait for a reader.
TEST_F(FileReplacementTest, AFilePlantedAfterTheStartIsRefusedAtTheCommit) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  const std::string shared = Path("shared");
  ASSERT_NO_FATAL_FAILURE(MakeSharedFolder(shared));
  const struct {
    const char* name;
    std::string file;
    bool hard_linked;
  } rows[] = {{"a new name", "out.json", false},
              {"a new name too long for the hidden one", std::string(250, 'n'), false},
              {"a file copied over", "out.json", true}};
  for (const Plant plant : {Plant::kFile, Plant::kFifo}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(plant == Plant::kFifo ? "FIFO, " : "file, ") + row.name);
      const std::string out = shared + "/" + row.file;
      const std::string other = shared + "/other";
      if (row.hard_linked) {
        Write(out, "earlier");
        ASSERT_EQ(::link(out.c_str(), other.c_str()), 0);
      }
      planted_at_commit = plant;
      SetLinkWalkSeamForTesting({.protected_regular = 1, .protected_fifos = 1});
      SetReplacementSeamForTesting({.before_commit = &PlantAtCommit});
      auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
      Result<void> committed = file ? (*file)->Writer().Write("new") : Fail(file.error());
      if (committed) committed = (*file)->Commit();
      SetReplacementSeamForTesting({});
      SetLinkWalkSeamForTesting({});
      ASSERT_TRUE(file) << file.error().Message();
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().Message(),
                "open " + out + ": Permission denied; the earlier file is kept");
      if (plant == Plant::kFile) {
        EXPECT_EQ(Read(out), "planted");
      } else {
        EXPECT_TRUE(fs::is_fifo(out));
      }
      if (row.hard_linked) {
        EXPECT_EQ(Read(other), "earlier");
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()),
                row.hard_linked ? 2 : 1);
      fs::remove(out);
      fs::remove(other);
    }
  }
}

// A FIFO put in the place of a file the commit copies over (it has a second
// hard link) is not opened, which would wait for a reader with interrupts
// held: the commit refuses it at once. Should the commit open it after
// all, a reader comes after five seconds and the row fails rather than
// hangs.
void FifoAtCommit(int folder, const std::string& name) {
  ::unlinkat(folder, name.c_str(), 0);
  (void)::mkfifoat(folder, name.c_str(), 0600);
}

TEST_F(FileReplacementTest, AFifoPutInTheFilesPlaceIsRefusedWithoutWaiting) {
  const std::string out = Path("out.json");
  Write(out, "earlier");
  ASSERT_EQ(::link(out.c_str(), Path("other").c_str()), 0);
  int done[2];
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  std::thread late_reader([&] {
    pollfd p = {done[0], POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) return;
    const int fd = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char buf[256];
    for (int i = 0; fd >= 0 && i < 100; ++i) {
      if (::read(fd, buf, sizeof buf) == 0) break;
      ::usleep(10000);
    }
    if (fd >= 0) ::close(fd);
  });
  SetReplacementSeamForTesting({.before_commit = &FifoAtCommit});
  auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
  Result<void> committed = file ? (*file)->Writer().Write("new") : Fail(file.error());
  if (committed) committed = (*file)->Commit();
  SetReplacementSeamForTesting({});
  (void)WriteAll(done[1], "x");
  late_reader.join();
  ::close(done[0]);
  ::close(done[1]);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().Message(),
            "open " + out + ": no longer the file the run checked; the earlier file is kept");
  EXPECT_TRUE(fs::is_fifo(out));
  EXPECT_EQ(Read(Path("other")), "earlier");
  EXPECT_EQ(Names(), (std::vector<std::string>{"other", "out.json"}));
}

// A lease another process holds on a file the commit copies over makes the
// open fail at once; the commit waits until the holder lets it go, as a
// plain open waits for a lease break, and writes. The holder, a child,
// gives it up a moment after it is told of the break.
volatile sig_atomic_t lease_broken = 0;
void OnLeaseBreak(int) { lease_broken = 1; }

TEST_F(FileReplacementTest, ALeaseOnTheFileIsWaitedForNotRefused) {
  const std::string out = Path("out.json");
  Write(out, "earlier");
  ASSERT_EQ(::link(out.c_str(), Path("other").c_str()), 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGIO, &OnLeaseBreak);
    const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    const bool leased = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    (void)WriteAll(ready[1], leased ? "y" : "n");
    if (!leased) ::_exit(0);
    for (int i = 0; i < 20000 && !lease_broken; ++i) ::usleep(1000);
    ::usleep(200 * 1000);
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::_exit(lease_broken ? 0 : 1);
  }
  ::close(ready[1]);
  char leased = 0;
  ASSERT_EQ(::read(ready[0], &leased, 1), 1);
  ::close(ready[0]);
  Result<void> committed;
  if (leased == 'y') {
    auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
    committed = file ? (*file)->Writer().Write("new") : Fail(file.error());
    if (committed) committed = (*file)->Commit();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (leased != 'y') GTEST_SKIP() << "no leases on this file system";
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Read(out), "new");
  EXPECT_EQ(Read(Path("other")), "new");
}

// How the name is written follows what it holds at Create, not at the
// start: a FIFO then that is a regular file now is replaced whole (the
// earlier bytes stay until the commit), not emptied and written in place.
TEST_F(FileReplacementTest, AFifoAtTheStartThatIsAFileNowIsReplacedWhole) {
  const std::string out = Path("out.json");
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  Result<OutputTarget> target = ResolveOutputTarget(out);
  ASSERT_TRUE(target) << target.error().Message();
  ASSERT_EQ(target->kind, OutputTarget::Kind::kInPlace);
  fs::remove(out);
  Write(out, "earlier");
  struct stat before {};
  ASSERT_EQ(::stat(out.c_str(), &before), 0);
  auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced, std::move(*target));
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Writer().Write("new"));
  EXPECT_EQ(Read(out), "earlier");
  ASSERT_TRUE((*file)->Commit());
  struct stat after {};
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  EXPECT_EQ(Read(out), "new");
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(Names(), std::vector<std::string>{"out.json"});
}

// Two new names that the folder takes as one (a folder that folds case):
// the second output's name, new at the start, leads at its commit to the
// file committed for the first, which a hard link made between the two
// commits stands for. It is refused as the same file, the first kept.
TEST_F(FileReplacementTest, TwoNewNamesTheFolderTakesAsOneAreRefusedAsTheSameFile) {
  const struct {
    const char* first_role;
    const char* second_role;
    const char* said_first;
    const char* said_second;
  } rows[] = {{"result file", "journal", "result file", "journal"},
              {"", "", "output file", "output file"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.said_first);
    const std::string first = Path("R.json");
    const std::string second = Path("r.json");
    std::vector<OutputTarget> targets;
    for (const auto& [path, role] : {std::pair{first, row.first_role}, {second, row.second_role}}) {
      Result<OutputTarget> target = ResolveOutputTarget(path);
      ASSERT_TRUE(target) << target.error().Message();
      target->role = role;
      targets.push_back(std::move(*target));
    }
    auto a = FileReplacement::Create(first, 0666, CommitSync::kUnsynced, std::move(targets[0]));
    auto b = FileReplacement::Create(second, 0666, CommitSync::kUnsynced, std::move(targets[1]));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE((*a)->Writer().Write("the result"));
    ASSERT_TRUE((*b)->Writer().Write("the journal"));
    ASSERT_TRUE((*a)->Commit());
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
    Result<void> committed = (*b)->Commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().Message(), std::string("the ") + row.said_first + " \"" + first +
                                               "\" and the " + row.said_second + " \"" + second +
                                               "\" are the same file");
    EXPECT_EQ(Read(first), "the result");
    EXPECT_EQ(Names(), (std::vector<std::string>{"R.json", "r.json"}));
    fs::remove(first);
    fs::remove(second);
  }
}

// A POSIX record lock that another process holds on a file the run copies
// over (it has a second hard link), as a reader or a wrapper that runs the
// tool on its own locked output holds it: shared or exclusive, on all of
// the file or a part, by fcntl or by lockf, it meets the copy's lock, so
// the run says in the log that it waits and gives up at the bound with the
// file as it was (a flock, another kind of lock, does not: the next test).
// The holder is a child that keeps its lock until told.
bool LockRange(int fd, short type, off_t start, off_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return ::fcntl(fd, F_SETLK, &range) == 0;
}

TEST_F(FileReplacementTest, ACallersRecordLockMakesTheCopyWaitAndGiveUp) {
  const std::string out = Path("out.json");
  const struct {
    const char* name;
    bool (*take)(int fd);
  } rows[] = {
      {"fcntl write lock", [](int fd) { return LockRange(fd, F_WRLCK, 0, 0); }},
      {"fcntl read lock of a part", [](int fd) { return LockRange(fd, F_RDLCK, 3, 2); }},
      {"lockf", [](int fd) { return ::lockf(fd, F_TLOCK, 0) == 0; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Write(out, "earlier");
    ASSERT_EQ(::link(out.c_str(), Path("other").c_str()), 0);
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      const int fd = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
      (void)WriteAll(ready[1], fd >= 0 && row.take(fd) ? "y" : "n");
      char go = 0;
      ::_exit(::read(done[0], &go, 1) == 1 ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char locked = 0;
    ASSERT_EQ(::read(ready[0], &locked, 1), 1);
    ::close(ready[0]);
    Result<void> committed;
    std::string logged;
    {
      test_support::CapturedLog log;
      SetReplacementSeamForTesting({.lock_wait_ms = 200});
      auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
      committed = file ? (*file)->Writer().Write("new") : Fail(file.error());
      if (committed) committed = (*file)->Commit();
      SetReplacementSeamForTesting({});
      logged = log.Text();
    }
    (void)WriteAll(done[1], "x");
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_EQ(locked, 'y') << "the holder could not take its lock";
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().Message(),
              "write " + out + ": another process holds a lock on it; the earlier file is kept");
    EXPECT_EQ(test_support::LogMessages(logged),
              std::vector<std::string>{"Waiting: another process holds a lock on " + out});
    EXPECT_EQ(Read(out), "earlier");
    EXPECT_EQ(Read(Path("other")), Read(out));
    EXPECT_EQ(Names(), (std::vector<std::string>{"other", "out.json"}));
    fs::remove(Path("other"));
  }
}

// A caller's flock on the output, exclusive (`flock T reviewer ... T`) or
// shared (a reader's `flock -s`), does not meet the lock between two
// writers: the copy over T (it has a second hard link) writes at once. With
// no wait allowed, a copy that met the caller's lock would fail.
TEST_F(FileReplacementTest, ACallersFlockOnTheOutputDoesNotMakeTheCopyWait) {
  const std::string out = Path("out.json");
  for (const int kind : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(kind == LOCK_EX ? "flock -x" : "flock -s");
    Write(out, "earlier");
    ASSERT_EQ(::link(out.c_str(), Path("other").c_str()), 0);
    const int held = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, kind), 0);
    SetReplacementSeamForTesting({.lock_wait_ms = 0});
    auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
    Result<void> committed = file ? (*file)->Writer().Write("new") : Fail(file.error());
    if (committed) committed = (*file)->Commit();
    SetReplacementSeamForTesting({});
    ::close(held);
    ASSERT_TRUE(committed) << committed.error().Message();
    EXPECT_EQ(Read(out), "new");
    EXPECT_EQ(Read(Path("other")), "new");
    EXPECT_EQ(Names(), (std::vector<std::string>{"other", "out.json"}));
    fs::remove(Path("other"));
  }
}

// A new folder `at` holding old.json ("earlier"), marked append-only
// (chattr +a) while the object lives. Marking needs root and a file system
// that has the mark; why() says what refused it.
class AppendOnlyFolder {
 public:
  explicit AppendOnlyFolder(const fs::path& at) {
    fs::create_directory(at);
    std::ofstream(at / "old.json", std::ios::binary) << "earlier";
    fd_ = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0) {
      int marked = flags_ | FS_APPEND_FL;
      marked_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &marked) == 0;
    }
    if (!marked_) why_ = std::strerror(errno);
  }
  ~AppendOnlyFolder() {
    if (marked_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    if (fd_ >= 0) ::close(fd_);
  }
  AppendOnlyFolder(const AppendOnlyFolder&) = delete;
  AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;
  bool marked() const { return marked_; }
  const std::string& why() const { return why_; }

 private:
  int fd_ = -1;
  int flags_ = 0;  // as they were
  bool marked_ = false;
  std::string why_;
};

// A folder marked append-only (chattr +a) keeps every name made in it, so
// none is made there: a new output is linked in whole from an unnamed file,
// an existing one is copied over; twice each, and nothing hidden is left.
// Marking needs root and a file system that has the mark.
TEST_F(FileReplacementTest, AnAppendOnlyFolderGetsNoHiddenFile) {
  const fs::path marked = dir_ / "marked";
  const AppendOnlyFolder mark(marked);
  if (!mark.marked()) GTEST_SKIP() << "cannot mark a folder append-only here: " << mark.why();
  for (const char* name : {"new.json", "old.json"}) {
    for (const char* content : {"first", "second"}) {
      SCOPED_TRACE(std::string(name) + ", " + content);
      const std::string out = (marked / name).string();
      auto file = FileReplacement::Create(out, 0666, CommitSync::kSynced);
      ASSERT_TRUE(file) << file.error().Message();
      ASSERT_TRUE((*file)->Writer().Write(content));
      Result<void> committed = (*file)->Commit();
      ASSERT_TRUE(committed) << committed.error().Message();
      EXPECT_EQ(Read(out), content);
      EXPECT_EQ(Mode(out), 0644u);
    }
  }
  EXPECT_EQ(test_support::FolderNames(marked), (std::vector<std::string>{"new.json", "old.json"}));
}

// A hidden file that the folder keeps after the commit (marked
// append-only from the seam once the hidden file is made, so that the
// copy over the file, which has a second hard link, cannot remove it) is
// said in a warning on standard error, where the logger writes before it
// is set up; the result is in place.
int marked_folder = -1;
void MarkTheFolderAppendOnly(int folder, const std::string&) {
  marked_folder = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  if (marked_folder < 0 || ::ioctl(marked_folder, FS_IOC_GETFLAGS, &flags) != 0) return;
  flags |= FS_APPEND_FL;
  if (::ioctl(marked_folder, FS_IOC_SETFLAGS, &flags) != 0) {
    ::close(marked_folder);
    marked_folder = -1;
  }
}

TEST_F(FileReplacementTest, AHiddenFileTheFolderKeepsIsSaid) {
  const std::string out = Path("out.json");
  Write(out, "earlier");
  ASSERT_EQ(::link(out.c_str(), Path("other").c_str()), 0);
  const std::string said_to =
      (folder_.path().parent_path() / ("rv-replace-said-" + dir_.filename().string())).string();
  const int said = ::open(said_to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(said, 0);
  const int saved_stderr = ::dup(2);
  ::dup2(said, 2);
  marked_folder = -1;
  SetReplacementSeamForTesting({.before_commit = &MarkTheFolderAppendOnly});
  Result<void> committed;
  {
    auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
    committed = file ? (*file)->Writer().Write("new") : Fail(file.error());
    if (committed) committed = (*file)->Commit();
  }
  SetReplacementSeamForTesting({});
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  ::close(said);
  const std::string text = Read(said_to);
  fs::remove(said_to);
  const bool marked = marked_folder >= 0;
  std::vector<std::string> names = Names();
  if (marked) {
    int flags = 0;
    ::ioctl(marked_folder, FS_IOC_GETFLAGS, &flags);
    flags &= ~FS_APPEND_FL;
    ::ioctl(marked_folder, FS_IOC_SETFLAGS, &flags);
    ::close(marked_folder);
  }
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_EQ(Read(out), "new");
  if (!marked) GTEST_SKIP() << "cannot mark a folder append-only here";
  ASSERT_EQ(names.size(), 3u);
  const std::string& hidden = names[0];
  EXPECT_TRUE(hidden.starts_with(".out.json.")) << hidden;
  EXPECT_NE(text.find("The hidden file \"" + hidden + "\" is left beside \"" + out +
                      "\": the folder refused its removal (Operation not permitted)"),
            std::string::npos)
      << text;
}

// The same folder on a file system without unnamed files (the seam stands
// for one): the hidden file is made there after all, and as the folder
// refuses to rename it or remove it, the content is copied over the name
// (made by the copy where new) and the hidden file stays beside it, said in
// the log as a warning.
TEST_F(FileReplacementTest, AnAppendOnlyFolderWithoutUnnamedFilesKeepsTheHiddenFileAndSaysSo) {
  const fs::path marked = dir_ / "marked";
  const AppendOnlyFolder mark(marked);
  if (!mark.marked()) GTEST_SKIP() << "cannot mark a folder append-only here: " << mark.why();
  for (const char* name : {"new.json", "old.json"}) {
    SCOPED_TRACE(name);
    const std::string out = (marked / name).string();
    Result<void> committed;
    std::string logged;
    {
      test_support::CapturedLog log;
      SetReplacementSeamForTesting({.no_unnamed_in_folder = true});
      {
        auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
        committed = file ? (*file)->Writer().Write("new") : Fail(file.error());
        if (committed) committed = (*file)->Commit();
      }
      SetReplacementSeamForTesting({});
      logged = log.Text();
    }
    ASSERT_TRUE(committed) << committed.error().Message();
    EXPECT_EQ(Read(out), "new");
    std::vector<std::string> hidden;
    for (const std::string& n : test_support::FolderNames(marked)) {
      if (n.starts_with("." + std::string(name) + ".")) hidden.push_back(n);
    }
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(
        test_support::LogMessages(logged),
        std::vector<std::string>{"The hidden file \"" + hidden[0] + "\" is left beside \"" + out +
                                 "\": the folder refused its removal (Operation not permitted)"});
  }
}

// Two runs over one new name too long for the hidden one: each keeps its
// content unnamed in the folder, so nothing partial is ever named; the
// first links it in, the second copies over that whole.
TEST_F(FileReplacementTest, TwoRunsOverOneNewLongNameEachWriteWhole) {
  const std::string out = Path(std::string(250, 'n'));
  auto a = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
  auto b = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Writer().Write(std::string(5000, 'a')));
  ASSERT_TRUE((*b)->Writer().Write(std::string(3000, 'b')));
  EXPECT_TRUE(fs::is_empty(dir_));
  ASSERT_TRUE((*a)->Commit());
  EXPECT_EQ(Read(out), std::string(5000, 'a'));
  Result<void> second = (*b)->Commit();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(Read(out), std::string(3000, 'b'));
  EXPECT_EQ(Mode(out), 0644u);
  EXPECT_EQ(Names(), std::vector<std::string>{std::string(250, 'n')});
}

// The same two runs where the folder makes no unnamed file: the content
// waits in TMPDIR and the copy makes the file. Right after it is made (the
// seam), the other run opens it, locks it first and writes its result; the
// run that made it then waits. Interrupted or giving up while it waits, it
// leaves the other's result; let in, it writes whole after it. Each row
// runs in a child that takes interrupts as the program does.
enum class OtherRun { kHolds, kLetsGo };
OtherRun other_run = OtherRun::kHolds;
bool interrupt_while_waiting = false;
void OtherRunTakesTheMadeFile(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CLOEXEC);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &whole) != 0) ::_exit(5);
  (void)WriteAll(fd, "the other run's result");
  std::thread([fd] {
    ::usleep(200 * 1000);
    if (interrupt_while_waiting) ::kill(::getpid(), SIGTERM);
    if (other_run == OtherRun::kLetsGo) ::close(fd);
  }).detach();
}

TEST_F(FileReplacementTest, ARunThatMadeANewFileNeverRemovesAnothersResult) {
  const std::string name(250, 'n');
  const std::string out = Path(name);
  const std::string mine(4000, 'm');
  const struct {
    const char* name;
    OtherRun other;
    bool interrupt;
    int bound;
    const char* want;  // nullptr: mine
  } rows[] = {
      {"interrupted while it waits", OtherRun::kHolds, true, 60 * 1000, "the other run's result"},
      {"giving up", OtherRun::kHolds, false, 400, "the other run's result"},
      {"let in", OtherRun::kLetsGo, false, 60 * 1000, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const pid_t child = ::fork();
    if (child == 0) {
      TakeInterruptsOnOneThread();
      other_run = row.other;
      interrupt_while_waiting = row.interrupt;
      SetReplacementSeamForTesting({.after_create = &OtherRunTakesTheMadeFile,
                                    .no_unnamed_in_folder = true,
                                    .lock_wait_ms = row.bound});
      auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
      if (!file || !(*file)->Writer().Write(mine)) ::_exit(3);
      Result<void> committed = (*file)->Commit();
      if (row.bound < 60 * 1000) {
        const bool said = !committed && committed.error().Message() ==
                                            "write " + out +
                                                ": another process holds a lock on it; the "
                                                "earlier file is kept";
        ::_exit(said ? 0 : 1);
      }
      ::_exit(committed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (row.interrupt) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(Read(out), row.want ? row.want : mine);
    EXPECT_EQ(Names(), std::vector<std::string>{name});
    fs::remove(out);
  }
}

// A hidden file taken away between its making and its lock (another run's
// leftover scan may judge it so) is made again: the run commits as usual.
int hidden_taken = 0;
void TakeTheHiddenFileOnce(int folder, const std::string& name) {
  if (hidden_taken++ == 0) ::unlinkat(folder, name.c_str(), 0);
}

TEST_F(FileReplacementTest, AHiddenFileTakenBeforeItsLockIsMadeAgain) {
  const std::string out = Path("out.json");
  Write(out, "earlier");
  hidden_taken = 0;
  SetReplacementSeamForTesting({.after_create = &TakeTheHiddenFileOnce});
  auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
  SetReplacementSeamForTesting({});
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Writer().Write("new"));
  Result<void> committed = (*file)->Commit();
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_EQ(hidden_taken, 2);
  EXPECT_EQ(Read(out), "new");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.json"});
}

// With TMPDIR missing, an existing name too long for the hidden one keeps
// its content unnamed in its own folder; where that folder makes no
// unnamed file either, the refusal names the folder for temporary files
// and its error.
TEST_F(FileReplacementTest, WithTmpdirMissingALongNameIsHeldInItsFolder) {
  const std::string out = Path(std::string(250, 'n'));
  const std::string missing = Path("no-such-tmp");
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmpdir = saved ? saved : "";
  ::setenv("TMPDIR", missing.c_str(), 1);
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed in the folder" : "none there");
    Write(out, "old");
    SetReplacementSeamForTesting({.no_unnamed_in_folder = !unnamed});
    auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
    SetReplacementSeamForTesting({});
    if (unnamed) {
      ASSERT_TRUE(file) << file.error().Message();
      ASSERT_TRUE((*file)->Writer().Write("new"));
      ASSERT_TRUE((*file)->Commit());
      EXPECT_EQ(Read(out), "new");
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().Message(), "open " + out +
                                            ": File name too long; the folder for temporary "
                                            "files " +
                                            missing + ": No such file or directory");
      EXPECT_EQ(Read(out), "old");
    }
    EXPECT_EQ(Names(), std::vector<std::string>{std::string(250, 'n')});
  }
  if (saved) {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace rv
