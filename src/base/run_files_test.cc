#include "base/run_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/file_replacement.h"
#include "base/format.h"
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

  auto named = CheckDistinctFiles({{"source file", in}, {"journal", link, true}});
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
  Result<void> r =
      CheckDistinctFiles({{"journal", b + "/x.json", true}, {"result file", a + "/x.json", true}});
  const bool distinct_names =
      CheckDistinctFiles({{"journal", b + "/y.json", true}, {"result file", a + "/x.json", true}})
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
  Result<void> refused = ResolveRunFiles({{.role = "source file", .path = dir + "/none/in.json"},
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
  ASSERT_TRUE(ResolveRunFiles({{.role = "result file", .path = out, .written = true}}));
  ASSERT_EQ(::symlink("rel-b", (dir + "/next").c_str()), 0);
  ASSERT_EQ(::rename((dir + "/next").c_str(), (dir + "/current").c_str()), 0);
  auto file = FileReplacement::Create(out, 0666, CommitSync::kUnsynced);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Writer().Write("new"));
  ASSERT_TRUE((*file)->Commit());
  EXPECT_TRUE(std::filesystem::exists(dir + "/rel-a/out.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/rel-b/out.json"));
}

}  // namespace
}  // namespace rv
