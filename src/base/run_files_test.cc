#include "base/run_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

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

}  // namespace
}  // namespace rv
