// replicate, modify and invariants on review files, run as the user runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/gzip.h"
#include "e2e/run_binary.h"

namespace rv::e2e {
namespace {

namespace fs = std::filesystem;

// The markup of a review nobody has triaged yet.
#define RV_DEFAULT_MARKUP "\"review_data\":{\"status\":\"Undecided\",\"severity\":\"Unspecified\",\"action\":\"Undecided\"}"

// A triaged source and an untriaged target that share two invariants.
constexpr const char* kSource =
    "{\"invariant\":\"inv-a\",\"review_data\":{\"status\":\"Confirmed\",\"severity\":\"Major\"},"
    "\"comments\":[{\"text\":\"real bug\",\"createdBy\":\"ann\"}],\"id\":\"1\"}\n"
    "{\"invariant\":\"inv-b\",\"review_data\":{\"status\":\"False Positive\"},\"id\":\"2\"}\n"
    "{\"invariant\":\"inv-c\",\"review_data\":{\"status\":\"Confirmed\"},\"id\":\"3\"}\n";
constexpr const char* kTarget =
    "{\"invariant\":\"inv-b\"," RV_DEFAULT_MARKUP ",\"id\":\"12\"}\n"
    "{\"invariant\":\"inv-x\"," RV_DEFAULT_MARKUP ",\"id\":\"19\"}\n"
    "{\"invariant\":\"inv-a\"," RV_DEFAULT_MARKUP ",\"id\":\"11\"}\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

class ReviewFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override { home_ = dir_.Fresh(); }
  std::string Write(const std::string& name, const std::string& bytes) {
    fs::create_directories((dir_.path() / name).parent_path());
    return dir_.Write(name, bytes);
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  RunResult Run(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    return RunReviewer(args, home_, RunOptions{.env = std::move(env)});
  }
  // replicate of kSource onto kTarget by equal invariants, plus the args.
  RunResult Replicate(std::vector<std::string> extra, const std::string& rule = "match_inv()") {
    std::vector<std::string> args = {"replicate", "--file", Write("src.json", kSource),
                                     "--target-file", Write("tgt.json", kTarget),
                                     "--rule", Write("rules.txt", rule)};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  TestDir dir_;  // removed with the files when the test ends
  std::string home_;
};

TEST_F(ReviewFilesE2E, ReplicateToStandardOutput) {
  RunResult r = Replicate({});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.out);
  // The changed targets, in target order, with the source's markup.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(Has(lines[0], "\"invariant\":\"inv-b\"") && Has(lines[0], "False Positive"));
  EXPECT_TRUE(Has(lines[1], "\"invariant\":\"inv-a\"") && Has(lines[1], "real bug"));
  EXPECT_TRUE(Has(r.err, "Processing 3 reviews with 1 rules"));
  EXPECT_TRUE(Has(r.err, "Performed 2 updates. Writing result to stdout"));
  EXPECT_TRUE(Has(r.err, "All reviews processed"));
}

TEST_F(ReviewFilesE2E, ReplicateToGzipFileWithJournal) {
  const std::string out = Path("out/r.json.gz");
  fs::create_directories(dir_.path() / "out");
  RunResult r = Replicate({"--journal", Path("j.json"), out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto in = OpenGzipReader(NewMemoryReader(ReadFile(out)));
  ASSERT_TRUE(in.has_value());
  const auto lines = Lines(*ReadAll(**in));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Has(lines[1], "real bug"));
  const std::string journal = ReadFile(Path("j.json"));
  EXPECT_TRUE(journal.starts_with("{\n    \"actions\": [\n        {\n")) << journal;
  EXPECT_FALSE(Has(journal, "\"kind\""));  // Replicate is the default kind
  EXPECT_TRUE(Has(journal, "\"source_id\": \"1\""));
  EXPECT_TRUE(Has(journal, "\"target_id\": \"11\""));
  EXPECT_NE(journal.back(), '\n');
  EXPECT_TRUE(Has(r.err, "Writing modification journal to " + Path("j.json")));
  EXPECT_TRUE(Has(r.err, "Performed 2 updates. Writing result to " + out));
}

TEST_F(ReviewFilesE2E, ReplicateTargetChoiceAndSkips) {
  const std::string src = Write("src.json", kSource);
  const std::string rules = Write("rules.txt", "unprocessed() && match_inv()");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t lines;
    bool with_status;
    bool with_comment;
  };
  const Case cases[] = {
      // Without a target the triaged reviews are sources and the rest targets:
      // nothing untriaged here, so nothing changes.
      {"no target", {}, 0, false, false},
      {"empty target file", {"--target-file", Write("empty.json", "")}, 0, false, false},
      {"process-all with an empty target", {"--process-all", "--target-file", Path("empty.json")},
       0, false, false},
      {"target file", {"--target-file", Write("tgt.json", kTarget)}, 2, true, true},
      {"skip comments", {"--target-file", Path("tgt.json"), "--skip-comments"}, 2, true, false},
      {"skip status", {"--target-file", Path("tgt.json"), "--skip-status"}, 2, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"replicate", "--file", src, "--rule", rules};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), c.lines) << r.out;
    EXPECT_EQ(Has(r.out, "Confirmed"), c.with_status) << r.out;
    EXPECT_EQ(Has(r.out, "real bug"), c.with_comment) << r.out;
  }
}

TEST_F(ReviewFilesE2E, ProcessAllMakesEverySourceATarget) {
  // A triaged and an untriaged review in one file: without a target list
  // the engine splits them by markup; with process-all both are targets too.
  const std::string src = Write(
      "src.json",
      "{\"invariant\":\"k1\",\"review_data\":{\"status\":\"Confirmed\"},"
      "\"locations\":[{\"file\":\"a.c\"}],\"id\":\"1\"}\n"
      "{\"invariant\":\"k2\"," RV_DEFAULT_MARKUP ",\"locations\":[{\"file\":\"a.c\"}],"
      "\"id\":\"2\"}\n");
  const std::string rules = Write("rules.txt", "match_loc(file)");
  RunResult plain = Run({"replicate", "--file", src, "--rule", rules});
  RunResult all = Run({"replicate", "--file", src, "--rule", rules, "--process-all"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(all.status, 0) << all.err;
  ASSERT_EQ(Lines(plain.out).size(), 1u) << plain.out;
  EXPECT_TRUE(Has(plain.out, "\"k2\"") && Has(plain.out, "Confirmed"));
  EXPECT_EQ(Lines(all.out).size(), 2u) << all.out;
}

TEST_F(ReviewFilesE2E, ModifyWritesOnlyTheChangedReviewsInLoadedOrder) {
  const std::string src = Write("src.json",
                                "{\"invariant\":\"m1\"," RV_DEFAULT_MARKUP ",\"locations\":[{\"warnClass\":\"NULL_DEREF\"}],\"id\":\"1\"}\n"
                                "{\"invariant\":\"m2\"," RV_DEFAULT_MARKUP ",\"locations\":[{\"warnClass\":\"LEAK\"}],\"id\":\"2\"}\n"
                                "{\"invariant\":\"m3\"," RV_DEFAULT_MARKUP ",\"locations\":[{\"warnClass\":\"NULL_DEREF.X\"}],\"id\":\"3\"}\n");
  const std::string rules = Write(
      "rules.txt",
      "unprocessed() && set_status_if(match_source_re(warnclass, \"NULL_DEREF\"), status(Confirmed))");
  RunResult r = Run({"modify", "--file", src, "--rule", rules, "--journal", Path("j.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(Has(lines[0], "\"m1\"") && Has(lines[0], "Confirmed"));
  EXPECT_TRUE(Has(lines[1], "\"m3\"") && Has(lines[1], "Confirmed"));
  const std::string journal = ReadFile(Path("j.json"));
  EXPECT_TRUE(Has(journal, "\"kind\": \"Update\"")) << journal;
  EXPECT_TRUE(Has(r.err, "Performed 2 updates. Writing result to stdout"));
}

TEST_F(ReviewFilesE2E, RefusedRunsWriteNothing) {
  const std::string src = Write("src.json", kSource);
  const std::string rules = Write("rules.txt", "match_inv()");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"result over the source", {"--target-file", Write("tgt.json", kTarget), src},
       "are the same file"},
      {"result over the rule file", {"--target-file", Path("tgt.json"), rules}, "are the same file"},
      {"journal is the result", {"--target-file", Path("tgt.json"), "--journal", Path("o.json"),
                                 Path("o.json")}, "are the same file"},
      {"journal in a missing folder", {"--target-file", Path("tgt.json"), "--journal",
                                       Path("no/such/dir/j.json"), Path("o.json")},
       "Cannot write journal"},
      {"rule that does not compile", {"--target-file", Path("tgt.json"), "--rule",
                                      Write("bad.txt", "match_inv( &&"), Path("o.json")},
       "Failed with error:reviewer failed: failed to replicate review: failed to replicate "
       "reviews: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("o.json"));
    std::vector<std::string> args = {"replicate", "--file", src, "--rule", rules};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_FALSE(fs::exists(Path("o.json")));
    EXPECT_EQ(ReadFile(src), kSource);
    EXPECT_EQ(ReadFile(rules), "match_inv()");
  }
}

TEST_F(ReviewFilesE2E, LoadingFailuresAndRepairs) {
  const std::string rules = Write("rules.txt", "match_inv()");
  std::string gz;
  {
    auto w = NewGzipWriter(NewStringWriter(&gz));
    ASSERT_TRUE(w->Write(kSource));
    ASSERT_TRUE(w->Close());
  }
  const std::string dup =
      "{\"invariant\":\"d\",\"review_data\":{\"status\":\"Bogus\"},\"id\":\"1\"}\n"
      "{\"invariant\":\"d\",\"comments\":[{\"text\":\"t\"},{\"text\":\"t\"}],\"id\":\"2\"}\n";
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> extra;
    int status;
    std::vector<std::string> messages;  // in this order on standard error
  };
  const Case cases[] = {
      {"gzip by name", Write("a.json.gz", gz), {}, 0, {"Processing 3 reviews"}},
      {"upper-case GZ is plain", Write("a.GZ", kSource), {}, 0, {"Processing 3 reviews"}},
      {"not gzip", Write("b.json.gz", kSource), {}, 1,
       {"reviewer failed: failed to replicate review: invalid gzip format gzip: invalid header"}},
      {"CRLF and no final line feed",
       Write("crlf.json", "{\"invariant\":\"a\",\"id\":\"1\"}\r\n{\"invariant\":\"b\",\"id\":\"2\"}"),
       {}, 0, {"Processing 2 reviews"}},
      {"empty line", Write("gap.json", "{\"invariant\":\"a\",\"id\":\"1\"}\n\n"), {}, 1,
       {"Failed to parse review message '': "}},
      {"missing file", Path("none.json"), {}, 1, {"cannot open source file open "}},
      {"validation", Write("dup.json", dup), {}, 1,
       {"Validation error: ", "Validation error: ", "Cannot validate loaded reviews, please fix data"}},
      {"autofix all", Write("dup2.json",
                            "{\"invariant\":\"d\",\"id\":\"1\"}\n"
                            "{\"invariant\":\"d\",\"comments\":[{\"text\":\"t\"},{\"text\":\"t\"}],"
                            "\"review_data\":{\"status\":\"Confirmed\"},\"id\":\"2\"}\n"),
       {"--autofix-all"}, 0,
       {"Autofix duplicate invariants..", "Fixed 1 duplicate invariants",
        "Autofix duplicate comments..", "Autofixed 1 duplicate comments for "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"replicate", "--file", c.file, "--rule", rules};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    size_t at = 0;
    for (const auto& m : c.messages) {
      at = r.err.find(m, at);
      ASSERT_NE(at, std::string::npos) << m << "\n" << r.err;
      at += m.size();
    }
  }
}

TEST_F(ReviewFilesE2E, LineLimitOfReviewFiles) {
  // 32 MiB with the line feed is the longest line; one byte more ends the run.
  const size_t limit = 33554432;
  const std::string head = "{\"invariant\":\"a\",\"id\":\"1\",\"locations\":[{\"details\":\"";
  const std::string tail = "\"}]}";
  const std::string rules = Write("rules.txt", "match_inv()");
  for (size_t line : {limit, limit + 1}) {
    SCOPED_TRACE(line);
    const std::string body(line - 1 - head.size() - tail.size(), 'x');
    const std::string file = Write("long.json", head + body + tail + "\n");
    RunResult r = Run({"replicate", "--file", file, "--rule", rules});
    if (line == limit) {
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(Has(r.err, "Cannot export markup ")) << r.err.substr(0, 500);
    }
  }
}

TEST_F(ReviewFilesE2E, ExportedTokenAloneNeedsNoServer) {
  RunResult r = Run({"replicate", "--file", Write("src.json", kSource), "--target-file",
                     Write("tgt.json", kTarget), "--rule", Write("rules.txt", "match_inv()")},
                    {{"TROVIR_AUTH_TOKEN", "exported-token"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 2u);
}

// The README's main job on the bundled example: the markup of 23 snapshot
// warnings is carried over (16 by invariant, 4 by location, 3 after a
// renaming), one journal action each.
TEST_F(ReviewFilesE2E, BundledExample) {
  const std::string examples = std::string(RV_SOURCE_DIR) + "/examples/";
  RunResult r = Run({"replicate", "--file", examples + "triaged.json", "--target-file",
                     examples + "snapshot.json", "--rule", examples + "rules.txt", "--journal",
                     Path("journal.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 23u);
  EXPECT_TRUE(Has(r.err, "Performed 23 updates. Writing result to stdout"));
  const std::string journal = ReadFile(Path("journal.json"));
  size_t actions = 0;
  for (size_t at = journal.find("\"source_id\""); at != std::string::npos;
       at = journal.find("\"source_id\"", at + 1)) {
    ++actions;
  }
  EXPECT_EQ(actions, 23u);
  // The untriaged warnings of the branch stay untriaged: nothing copies their default markup.
  EXPECT_FALSE(Has(r.out, "\"status\":\"Undecided\""));
}

TEST_F(ReviewFilesE2E, InvariantsNeedsAHost) {
  RunResult r = Run({"invariants", "--project", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Expected non-empty host value")) << r.err;
  EXPECT_FALSE(Has(r.err, "Failed with error"));  // a fatal end, not an action error
}

TEST_F(ReviewFilesE2E, RulePathIsRequired) {
  RunResult r = Run({"replicate", "--file", Write("src.json", kSource)});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "No path to rules is provided")) << r.err;
}

}  // namespace
}  // namespace rv::e2e
