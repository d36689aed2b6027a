// analyze files and analyze diff-files on review files.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/run_binary.h"

namespace rv::e2e {
namespace {

namespace fs = std::filesystem;

// Files of the first set: a path two reviews share, an empty path, and a
// review without locations. Only the review of src/moved/x.c is triaged
// (status other than "Undecided"); the one with an empty status counts too.
constexpr const char* kFirst =
    "{\"invariant\":\"a\",\"review_data\":{\"status\":\"Undecided\"},\"locations\":[{\"file\":"
    "\"src/b.c\"},{\"file\":\"lib/same.c\"}],\"id\":\"1\"}\n"
    "{\"invariant\":\"b\",\"review_data\":{\"status\":\"Confirmed\"},\"locations\":[{\"file\":"
    "\"src/moved/x.c\"}],\"id\":\"2\"}\n"
    "{\"invariant\":\"c\",\"locations\":[{\"file\":\"lib/same.c\"},{\"line\":3}],\"id\":\"3\"}\n"
    "{\"invariant\":\"d\",\"review_data\":{\"severity\":\"Major\"},\"locations\":[{\"file\":"
    "\"old/y.c\"}],\"id\":\"4\"}\n"
    "{\"invariant\":\"e\",\"id\":\"5\"}\n";
constexpr const char* kSecond =
    "{\"invariant\":\"a\",\"locations\":[{\"file\":\"lib/same.c\"}],\"id\":\"1\"}\n"
    "{\"invariant\":\"b\",\"review_data\":{\"status\":\"Won't fix\"},\"locations\":[{"
    "\"file\":\"moved/x.c\"}],\"id\":\"2\"}\n"
    "{\"invariant\":\"c\",\"locations\":[{\"file\":\"new.c\"}],\"id\":\"3\"}\n";

class AnalyzeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Fresh();
    first_ = dir_.Write("first.json", kFirst);
    second_ = dir_.Write("second.json", kSecond);
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  RunResult Run(const std::vector<std::string>& args) { return RunReviewer(args, home_); }

  TestDir dir_;
  std::string home_, first_, second_;
};

TEST_F(AnalyzeE2E, FilesListsEachPathOnce) {
  const std::string expected = "1\t\n2\tlib/same.c\n3\told/y.c\n4\tsrc/b.c\n5\tsrc/moved/x.c";
  RunResult r = Run({"analyze", "files", first_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  // "stdout" is standard output, not a file of that name.
  RunResult named = Run({"analyze", "files", "--out", "stdout", first_});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, expected);
  EXPECT_FALSE(fs::exists(fs::path(home_) / "stdout"));
  // A file: created, not compressed whatever its name.
  const std::string out = Path("files.txt.gz");
  RunResult to_file = Run({"analyze", "files", "--out", out, "--format", "anything", first_});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(ReadFile(out), expected);
  // No locations: nothing, and an empty file when one is named.
  const std::string bare = dir_.Write("bare.json", "{\"invariant\":\"e\",\"id\":\"5\"}\n");
  RunResult none = Run({"analyze", "files", "--out", Path("none.txt"), bare});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(fs::exists(Path("none.txt")));
  EXPECT_EQ(ReadFile(Path("none.txt")), "");
}

TEST_F(AnalyzeE2E, DiffFilesModes) {
  struct Case {
    const char* mode;
    const char* out;
    const char* filtered;  // the log line of the triaged filter, or nothing
  };
  const Case cases[] = {
      // Identical paths only.
      {"",
       "1. BEST MATCH\n1\tlib/same.c\n2. MATCHED\n2.1. MULTIPLE MATCHES OF V2\n3. ONLY V1\n1\t\n"
       "2\told/y.c\n3\tsrc/b.c\n4\tsrc/moved/x.c\n4. ONLY V2\n1\tmoved/x.c\n2\tnew.c\n",
       nullptr},
      {"suffix",
       "1. BEST MATCH\n1\tlib/same.c\n2. MATCHED\n1\t4.00\n\tsrc/moved/x.c\n\tmoved/x.c\n\n"
       "2.1. MULTIPLE MATCHES OF V2\n3. ONLY V1\n1\t\n2\told/y.c\n3\tsrc/b.c\n4. ONLY V2\n"
       "1\tnew.c\n",
       nullptr},
      // The second file keeps only its triaged review (moved/x.c).
      {"suffix;triaged_v2",
       "1. BEST MATCH\n2. MATCHED\n1\t4.00\n\tsrc/moved/x.c\n\tmoved/x.c\n\n"
       "2.1. MULTIPLE MATCHES OF V2\n3. ONLY V1\n1\t\n2\tlib/same.c\n3\told/y.c\n4\tsrc/b.c\n"
       "4. ONLY V2\n",
       "Filtered 2 non-triaged reviews"},
      // The first file keeps src/moved/x.c (Confirmed) and old/y.c (empty status).
      {"suffix;triaged_v1",
       "1. BEST MATCH\n2. MATCHED\n1\t4.00\n\tsrc/moved/x.c\n\tmoved/x.c\n\n"
       "2.1. MULTIPLE MATCHES OF V2\n3. ONLY V1\n1\told/y.c\n4. ONLY V2\n1\tlib/same.c\n"
       "2\tnew.c\n",
       "Filtered 3 non-triaged reviews"},
      // Three parts: no filter; "a" is no strategy of its own.
      {"a;triaged_v1,triaged_v2;c",
       "1. BEST MATCH\n1\tlib/same.c\n2. MATCHED\n2.1. MULTIPLE MATCHES OF V2\n3. ONLY V1\n1\t\n"
       "2\told/y.c\n3\tsrc/b.c\n4\tsrc/moved/x.c\n4. ONLY V2\n1\tmoved/x.c\n2\tnew.c\n",
       nullptr},
      // A blank before the word: no filter.
      {"x; triaged_v1",
       "1. BEST MATCH\n1\tlib/same.c\n2. MATCHED\n2.1. MULTIPLE MATCHES OF V2\n3. ONLY V1\n1\t\n"
       "2\told/y.c\n3\tsrc/b.c\n4\tsrc/moved/x.c\n4. ONLY V2\n1\tmoved/x.c\n2\tnew.c\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    RunResult r = Run({"analyze", "diff-files", "--mode", c.mode, first_, second_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(Has(r.err, "non-triaged reviews"), c.filtered != nullptr) << r.err;
    if (c.filtered) {
      EXPECT_TRUE(Has(r.err, c.filtered)) << r.err;
    }
  }
  const std::string out = Path("diff.txt");
  RunResult to_file = Run({"analyze", "diff-files", "--out", out, first_, second_});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(ReadFile(out), cases[0].out);
  // An argument past the two is ignored with a warning, as every command
  // ignores one, and a "--" between them is the parser's, no argument.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* warning;
  } extra[] = {
      {"a third argument", {first_, second_, first_}, "argument 3 is ignored"},
      {"dashes between the two", {first_, "--", second_}, nullptr},
  };
  for (const auto& row : extra) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"analyze", "diff-files"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, cases[0].out);
    EXPECT_EQ(Has(r.err, "is ignored"), row.warning != nullptr) << r.err;
    if (row.warning) {
      EXPECT_TRUE(Has(r.err, row.warning)) << r.err;
    }
  }
}

TEST_F(AnalyzeE2E, Failures) {
  fs::create_directories(Path("a-folder"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    bool fatal;  // logged at the fatal level, without the final error line
  };
  const Case cases[] = {
      {"one argument", {"diff-files", first_}, "Expected 2 arguments", true},
      {"files without its review file", {"files"}, "Expected 1 argument", true},
      {"files with an empty review file",
       {"files", "--out", Path("none.txt"), ""},
       "Expected 1 argument",
       true},
      {"missing review file",
       {"files", Path("none.json")},
       "Failed to load reviews: cannot open source file open ",
       true},
      {"second file missing",
       {"diff-files", first_, Path("none.json")},
       "Failed to load reviews: cannot open source file open ",
       true},
      {"output is a folder",
       {"files", "--out", Path("a-folder"), first_},
       "Cannot create file " + Path("a-folder") + " ",
       true},
      {"output cannot be written", {"files", "--out", "/dev/full", first_}, "/dev/full", false},
      {"output over the review file",
       {"files", "--out", first_, first_},
       "are the same file",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"analyze"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_EQ(Has(r.err, "Failed with error:reviewer failed: "), !c.fatal) << r.err;
    EXPECT_EQ(ReadFile(first_), kFirst);
  }
}

}  // namespace
}  // namespace rv::e2e
