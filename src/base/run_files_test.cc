#include "base/run_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/file_replacement.h"
#include "base/format.h"
#include "base/link_walk_seam.h"
#include "base/output_file.h"
#include "support/temp_folder.h"

namespace rv {
namespace {

// Runs the check with standard output on `path` (as "> path" would).
Result<void> CheckWithStdoutOn(const std::string& path, const std::vector<RunFile>& files) {
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  Result<void> r = CheckDistinctFiles(files);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return r;
}

TEST(RunFilesTest, WrittenFilesMustBeDistinct) {
  const test_support::TempFolder folder("rv-run-files");
  const std::string dir = folder.str();
  const std::string in = dir + "/in.json";
  std::ofstream(in) << "";
  const std::string link = dir + "/in-link.json";
  ASSERT_EQ(::symlink(in.c_str(), link.c_str()), 0);
  // A folder reached through a link, holding files that do not exist yet.
  const std::string real = dir + "/real";
  const std::string linked = dir + "/linked";
  ::mkdir(real.c_str(), 0755);
  ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
  // A dangling link, relative to its folder: the file it would make.
  const std::string dangling = dir + "/res.json";
  ASSERT_EQ(::symlink("real.json", dangling.c_str()), 0);

  const RunFile stdout_result{.role = "result file", .written = true, .standard_output = true};
  const struct {
    const char* name;
    std::vector<RunFile> files;
    bool ok;
  } cases[] = {
      {"distinct", {{"source file", in}, {"result file", dir + "/out.json", true}}, true},
      {"unused roles",
       {{"source file", in}, {"result file", "", true}, {"journal", "", true}},
       true},
      {"two inputs may share", {{"source file", in}, {"target file", in}}, true},
      {"result over input", {{"source file", in}, {"result file", in, true}}, false},
      {"spelled apart",
       {{"source file", in}, {"result file", dir + "/./real/../in.json", true}},
       false},
      {"through a link", {{"source file", link}, {"result file", in, true}}, false},
      {"journal over result",
       {{"result file", dir + "/o.json", true}, {"journal", dir + "/o.json", true}},
       false},
      {"new files through a linked folder",
       {{"journal", linked + "/x.json", true}, {"result file", real + "/x.json", true}},
       false},
      {"new files spelled apart",
       {{"journal", real + "/x.json", true}, {"result file", real + "/../real/./x.json", true}},
       false},
      {"new files of one name in two folders",
       {{"journal", real + "/x.json", true}, {"result file", dir + "/x.json", true}},
       true},
      // Left to the opening, which fails as the kernel's open does.
      {"new files in a missing folder",
       {{"journal", dir + "/none/x.json", true}, {"result file", dir + "/none/./x.json", true}},
       true},
      {"result through a dangling link to the journal",
       {{"journal", dir + "/real.json", true}, {"result file", dangling, true}},
       false},
      {"journal on standard output", {stdout_result, {"journal", "/dev/stdout", true}}, false},
      {"journal on fd 1", {stdout_result, {"journal", "/proc/self/fd/1", true}}, false},
      {"log on standard output", {stdout_result, {"log file", "/dev/stdout", true}}, false},
      {"standard output unused",
       {{"result file", "", true}, {"journal", "/dev/stdout", true}},
       true},
      {"null device shared",
       {{"result file", "/dev/null", true},
        {"journal", "/dev/null", true},
        {"log file", "/dev/null", true}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = CheckDistinctFiles(c.files);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
  }

  auto named =
      CheckDistinctFiles(std::vector<RunFile>{{"source file", in}, {"journal", link, true}});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(),
            "the source file \"" + in + "\" and the journal \"" + link + "\" are the same file");

  // "reviewer ... > j.json --journal j.json": standard output is the journal.
  const std::string journal = dir + "/j.json";
  auto redirected = CheckWithStdoutOn(journal, {stdout_result, {"journal", journal, true}});
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().Message(), "the result file \"standard output\" and the journal \"" +
                                              journal + "\" are the same file");
  EXPECT_TRUE(CheckWithStdoutOn("/dev/null", {stdout_result, {"journal", "/dev/null", true}}));
}

// A log file that names a descriptor of the process is judged as an output
// that names it: appended through one open only for reading, it would grow
// the file the descriptor holds, so it is refused in the outputs' words;
// one open for writing takes it.
TEST(RunFilesTest, ALogFileOnADescriptorMustBeAbleToWriteThroughIt) {
  const test_support::TempFolder folder("rv-run-files");
  const std::string notes = folder.str() + "/notes.txt";
  std::ofstream(notes) << "notes\n";
  const int read_only = ::open(notes.c_str(), O_RDONLY | O_CLOEXEC);
  const int appending = ::open(notes.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  ASSERT_GE(appending, 0);
  const auto log_on = [](int fd) {
    return RunFile{.role = "log file",
                   .path = "/dev/fd/" + std::to_string(fd),
                   .written = true,
                   .appended = true};
  };
  auto refused = CheckDistinctFiles(std::vector<RunFile>{log_on(read_only)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            Format("open /dev/fd/%v: descriptor %v is not open for writing", read_only, read_only));
  EXPECT_TRUE(CheckDistinctFiles(std::vector<RunFile>{log_on(appending)}));
  ::close(read_only);
  ::close(appending);
}

// Two outputs that do not exist yet, named through two paths of one
// folder (a bind mount of it): the same file, known by the folder and name.
TEST(RunFilesTest, NewFilesInOneFolderByTwoMountsAreTheSame) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  const test_support::TempFolder folder("rv-run-files");
  const std::string a = folder.str() + "/a";
  const std::string b = folder.str() + "/b";
  ::mkdir(a.c_str(), 0755);
  ::mkdir(b.c_str(), 0755);
  if (::mount(a.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount a folder: " << std::strerror(errno);
  Result<void> r = CheckDistinctFiles(
      std::vector<RunFile>{{"journal", b + "/x.json", true}, {"result file", a + "/x.json", true}});
  const bool distinct_names =
      CheckDistinctFiles(std::vector<RunFile>{{"journal", b + "/y.json", true},
                                              {"result file", a + "/x.json", true}})
          .has_value();
  ::umount2(b.c_str(), MNT_DETACH);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the journal \"" + b + "/x.json\" and the result file \"" + a +
                                     "/x.json\" are the same file");
  EXPECT_TRUE(distinct_names);
}

// An output that cannot be written is refused as its opening would word
// it; one that can is kept resolved, so it goes to the folder resolved
// then, however a link on the way is retargeted before it is written.
TEST(RunFilesTest, ResolvedOutputsAreRefusedOrKeptForTheirOpening) {
  const test_support::TempFolder folder("rv-run-files");
  const std::string dir = folder.str();
  const std::function<Error(const Error&)> worded = [](const Error& e) {
    return Errorf("cannot create file %w", e);
  };
  auto refused = ResolveRunFiles({{.role = "source file", .path = dir + "/none/in.json"},
                                  {.role = "result file",
                                   .path = dir + "/none/out.json",
                                   .written = true,
                                   .refusal = worded}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "cannot create file open " + dir + "/none/out.json: No such file or directory");
  // A log file is appended to by its writer: not resolved here.
  EXPECT_TRUE(ResolveRunFiles(
      {{.role = "log file", .path = dir + "/none/x.log", .written = true, .appended = true}}));

  for (const char* rel : {"rel-a", "rel-b"}) ::mkdir((dir + "/" + rel).c_str(), 0755);
  ASSERT_EQ(::symlink("rel-a", (dir + "/current").c_str()), 0);
  const std::string out = dir + "/current/out.json";
  auto outputs = ResolveRunFiles({{.role = "result file", .path = out, .written = true}});
  ASSERT_TRUE(outputs);
  ASSERT_EQ(::symlink("rel-b", (dir + "/next").c_str()), 0);
  ASSERT_EQ(::rename((dir + "/next").c_str(), (dir + "/current").c_str()), 0);
  auto target = (*outputs)->Take(out);
  ASSERT_TRUE(target);
  auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced, std::move(*target));
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Writer().Write("new"));
  ASSERT_TRUE((*file)->Commit());
  EXPECT_TRUE(std::filesystem::exists(dir + "/rel-a/out.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/rel-b/out.json"));
}

// Under a context that carries the run's outputs, an output is opened in
// the target its check resolved, once; a path the check did not resolve
// (an opening that names its file otherwise than its command's check) is
// refused rather than walked again.
TEST(RunFilesTest, AnOpeningTakesTheTargetItsCheckResolvedAndNoOther) {
  const test_support::TempFolder folder("rv-run-files");
  const std::string dir = folder.str();
  for (const char* rel : {"rel-a", "rel-b"}) ::mkdir((dir + "/" + rel).c_str(), 0755);
  ASSERT_EQ(::symlink("rel-a", (dir + "/current").c_str()), 0);
  const std::string out = dir + "/current/out.json";
  auto outputs = ResolveRunFiles({{.role = "result file", .path = out, .written = true}});
  ASSERT_TRUE(outputs) << outputs.error().Message();
  const Context ctx = WithRunOutputs(Context::Background(), *outputs);
  ASSERT_EQ(::unlink((dir + "/current").c_str()), 0);
  ASSERT_EQ(::symlink("rel-b", (dir + "/current").c_str()), 0);

  auto other = OutputFile::Replacing(ctx, dir + "/current/../current/out.json", 0666);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "open " + dir +
                                         "/current/../current/out.json: the run did not check "
                                         "this output before its work");
  auto file = OutputFile::Replacing(ctx, out, 0666);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Finish(file->Writer().Write("new")));
  EXPECT_TRUE(std::filesystem::exists(dir + "/rel-a/out.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/rel-b/out.json"));
  // Taken once: a second opening of it is refused too.
  EXPECT_FALSE(OutputFile::Replacing(ctx, out, 0666));
  // Outside a run the path is resolved when it is opened.
  auto outside = OutputFile::Replacing(Context::Background(), out, 0666);
  ASSERT_TRUE(outside) << outside.error().Message();
  ASSERT_TRUE(outside->Finish(outside->Writer().Write("later")));
  EXPECT_TRUE(std::filesystem::exists(dir + "/rel-b/out.json"));
}

// An output the kernel's open would refuse is refused before the work as
// it would be: a socket at its name, and in a shared folder (sticky, and
// writable by others, or by its group where the setting is 2) a file or
// FIFO planted by a neighbour, for any user, root included, unless it is
// the run's own or the folder owner's, or the setting is off.
TEST(RunFilesTest, OutputsAreRefusedWhereTheKernelsOpenWouldRefuseThem) {
  const test_support::TempFolder folder("rv-run-files");
  const std::string dir = folder.str();
  {
    const std::string sock = dir + "/out.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    auto refused = ResolveRunFiles({{.role = "result file", .path = sock, .written = true}});
    ::close(fd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "open " + sock + ": No such device or address");
  }

  if (::geteuid() != 0) GTEST_SKIP() << "the planted files of other users need root to make";
  constexpr uid_t kOwner = 65534, kNeighbour = 12345, kRun = 4242;
  const struct {
    const char* name;
    mode_t folder_mode;
    bool fifo;
    uid_t file_owner;
    uid_t run_as;
    int setting;
    bool refused;
  } rows[] = {
      {"a neighbour's file, others may write", 01777, false, kNeighbour, kRun, 1, true},
      {"a neighbour's file, refused to root too", 01777, false, kNeighbour, 0, 1, true},
      {"a neighbour's FIFO", 01777, true, kNeighbour, kRun, 1, true},
      {"the rule off", 01777, false, kNeighbour, kRun, 0, false},
      {"the run's own file", 01777, false, kRun, kRun, 2, false},
      {"the folder owner's file", 01777, false, kOwner, kRun, 2, false},
      {"a folder only its group may write, setting 1", 01770, false, kNeighbour, kRun, 1, false},
      {"a folder only its group may write, setting 2", 01770, false, kNeighbour, kRun, 2, true},
      {"not sticky", 0777, false, kNeighbour, kRun, 2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string shared = dir + "/shared";
    std::filesystem::remove_all(shared);
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chown(shared.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), row.folder_mode), 0);
    const std::string planted = shared + "/out.json";
    if (row.fifo) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
    } else {
      std::ofstream(planted) << "planted";
    }
    ASSERT_EQ(::chown(planted.c_str(), row.file_owner, row.file_owner), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    SetLinkWalkSeamForTesting({.protected_regular = row.setting,
                               .protected_fifos = row.setting,
                               .effective_user = row.run_as});
    auto resolved = ResolveRunFiles({{.role = "result file", .path = planted, .written = true}});
    SetLinkWalkSeamForTesting({});
    EXPECT_EQ(!resolved, row.refused);
    if (!resolved) {
      EXPECT_EQ(resolved.error().Message(), "open " + planted + ": Permission denied");
    }
  }
}

}  // namespace
}  // namespace rv
