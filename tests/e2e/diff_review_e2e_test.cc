// diff-review on review files and against the fake history server, run as
// the user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <utility>

#include "base/gzip.h"
#include "e2e/review_fixtures.h"
#include "e2e/run_binary.h"
#include "support/fake_server.h"

namespace rv::e2e {
namespace {

namespace fs = std::filesystem;

// v1: a triaged review with a creation time, a comment and hashed location
// (inv-a), and one without review data (inv-b). v2: the untriaged inv-a at
// the same place and a review found nowhere in v1 (inv-z).
constexpr const char* kV1 =
    "{\"invariant\":\"inv-a\",\"review_data\":{\"status\":\"Confirmed\",\"create_ts\":"
    "\"2024-03-01T10:00:00.250Z\"},\"comments\":[{\"text\":\"real bug\"}],\"locations\":[{"
    "\"file\":\"src/a.c\",\"warnClass\":\"LEAK\",\"contentHash\":\"aGFzaA==\",\"traceHash\":"
    "\"aGFzaA==\"}],\"id\":\"1\"}\n"
    "{\"invariant\":\"inv-b\",\"locations\":[{\"file\":\"src/b.c\"}],\"id\":\"2\"}\n";
// The v2 record of inv-a sits in lib/a.c and v1's in src/a.c, so a match by file name would miss
// them; the rule "match_loc(warnclass)" that Diff writes pairs them through their shared warning
// class LEAK.
constexpr const char* kV2 = "{\"invariant\":\"inv-a\"," RV_DEFAULT_MARKUP
                            ",\"comments\":[{\"text\":\"seen\"}],\"locations\":[{\"file\":"
                            "\"lib/a.c\",\"warnClass\":\"LEAK\"}],\"id\":\"11\"}\n"
                            "{\"invariant\":\"inv-z\",\"locations\":[{\"file\":\"z.c\"}],"
                            "\"id\":\"12\"}\n";

// The compact report of Diff with "--format json": each location prints warnClass before file and
// contentHash/traceHash as content_hash/trace_hash, and the v2 inv-a record shows the default
// markup as status Undecided, severity Unspecified, action Undecided.
constexpr const char* kCompact =
    "{\"matched\":[{\"v1\":{\"invariant\":\"inv-a\",\"review_data\":{\"status\":\"Confirmed\","
    "\"create_ts\":\"2024-03-01T10:00:00.250Z\"},\"comments\":[{\"text\":\"real bug\"}],"
    "\"locations\":[{\"warnClass\":\"LEAK\",\"file\":\"src/a.c\",\"content_hash\":\"aGFzaA==\","
    "\"trace_hash\":\"aGFzaA==\"}],\"id\":\"1\"},\"v2\":{\"invariant\":\"inv-a\",\"review_data\":{"
    "\"status\":\"Undecided\",\"severity\":\"Unspecified\",\"action\":\"Undecided\"},"
    "\"comments\":[{\"text\":\"seen\"}],\"locations\":[{\"warnClass\":\"LEAK\",\"file\":"
    "\"lib/a.c\"}],\"id\":\"11\"},\"rule\":\"match_loc(warnclass)\"}],\"only_v1\":[{"
    "\"invariant\":\"inv-b\",\"locations\":[{\"file\":\"src/b.c\"}],\"id\":\"2\"}],\"only_v2\":[{"
    "\"invariant\":\"inv-z\",\"locations\":[{\"file\":\"z.c\"}],\"id\":\"12\"}]}";

// The text form: stamps on the "TS: " lines, neither the creation time nor
// the hashes in the records.
constexpr const char* kText =
    "Matched:\n"
    "TS: 2024-03-01T10:00:00Z -:- \n"
    "v1 {\n  invariant: \"inv-a\"\n  review_data {\n    status: \"Confirmed\"\n  }\n"
    "  comments {\n    text: \"real bug\"\n  }\n"
    "  locations {\n    warnClass: \"LEAK\"\n    file: \"src/a.c\"\n  }\n  id: 1\n}\n"
    "v2 {\n  invariant: \"inv-a\"\n  review_data {\n    status: \"Undecided\"\n"
    "    severity: \"Unspecified\"\n    action: \"Undecided\"\n  }\n"
    "  comments {\n    text: \"seen\"\n  }\n"
    "  locations {\n    warnClass: \"LEAK\"\n    file: \"lib/a.c\"\n  }\n  id: 11\n}\n"
    "rule: \"match_loc(warnclass)\"\n\n"
    "Only V1:\n"
    "TS: \n"
    "invariant: \"inv-b\"\nlocations {\n  file: \"src/b.c\"\n}\nid: 2\n\n"
    "Only V2:\n"
    "TS: \n"
    "invariant: \"inv-z\"\nlocations {\n  file: \"z.c\"\n}\nid: 12\n\n";

// The lines of the text that contain part, in order.
std::vector<std::string> LinesWith(const std::string& text, std::string_view part) {
  // Each kept line is cut so it begins at part, which drops anything before it on the line;
  // callers can then compare whole strings such as "Processed 55 %".
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) {
    if (Has(line, part)) out.push_back(line.substr(line.find(part)));
  }
  return out;
}

// Every run of a test shares one home folder, made fresh in SetUp; input and output files live
// under dir_ and are addressed through Write and Path.
class DiffReviewE2E : public ::testing::Test {
 protected:
  // home_ must be set before any test body calls Run, which hands it to RunReviewer as the
  // reviewer's home.
  void SetUp() override { home_ = dir_.Fresh(); }
  std::string Write(const std::string& name, const std::string& bytes) {
    // The returned string is the written file's path, so it can be passed straight after "--v1",
    // "--v2" or "--rule".
    return dir_.Write(name, bytes);
  }
  // Only builds the path; nothing is created, so it suits outputs whose appearance a test checks.
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  RunResult Run(const std::vector<std::string>& args) { return RunReviewer(args, home_); }
  // diff-review of kV1 against kV2 by the warning class, plus the args.
  RunResult Diff(const std::vector<std::string>& extra) {
    // The three input files are rewritten on every call under the same names, so each run sees
    // kV1, kV2 and the warning-class rule whatever an earlier run left there.
    std::vector<std::string> args = {"diff-review",
                                     "--v1",
                                     Write("v1.json", kV1),
                                     "--v2",
                                     Write("v2.json", kV2),
                                     "--rule",
                                     Write("rules.txt", "match_loc(warnclass)")};
    // The extra args go last, so a positional result path given in them ends the command line.
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  TestDir dir_;
  std::string home_;
};

TEST_F(DiffReviewE2E, ReportFormats) {
  // "jsonf" is the indented JSON form, four spaces per level.
  RunResult jsonf = Diff({"--format", "jsonf"});
  ASSERT_EQ(jsonf.status, 0) << jsonf.err;
  EXPECT_TRUE(jsonf.out.starts_with("{\n    \"matched\": [\n        {\n            \"v1\": {\n"))
      << jsonf.out;
  // Unlike the text form, which ends with a blank line, the indented JSON ends without a line
  // feed.
  EXPECT_NE(jsonf.out.back(), '\n');
  struct Case {
    const char* format;
    std::string out;
  };
  // An empty format word yields the same bytes as "jsonf", so that form is what the run prints by
  // default.
  const Case cases[] = {{"", jsonf.out}, {"json", kCompact}, {"text", kText}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    RunResult r = Diff({"--format", c.format});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // 4 is the product of the list sizes: 2 reviews in kV1 times 2 in kV2.
    EXPECT_TRUE(Has(r.err, "Diffing 4 review pairs with 1 rules")) << r.err;
    EXPECT_TRUE(Has(r.err, "Writing result to stdout")) << r.err;
    // The same bytes in a result file.
    const std::string out = Path("out.txt");
    // The same out.txt serves every format in turn, so each run must overwrite what the one before
    // wrote; with a result path, standard output stays empty.
    RunResult to_file = Diff({"--format", c.format, out});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(ReadFile(out), c.out);
    EXPECT_TRUE(Has(to_file.err, "Writing result to " + out)) << to_file.err;
  }
}

// A format word the report has no form for (the words are lower-case) is
// refused before anything is loaded: the earlier report stays byte for
// byte, where the run would otherwise have replaced it with an empty file.
TEST_F(DiffReviewE2E, UnknownFormatIsRefusedAndTheEarlierReportKept) {
  const std::string out = Path("report.json");
  // A good run first leaves a known report in place, so the refused runs can be checked against
  // it.
  ASSERT_EQ(Diff({"--format", "json", out}).status, 0);
  const std::string earlier = ReadFile(out);
  ASSERT_EQ(earlier, kCompact);
  // Matching of the format word is exact: upper or mixed case, an unknown word and a trailing
  // space are all refused.
  for (const char* format : {"JSON", "Text", "xml", "json "}) {
    SCOPED_TRACE(format);
    RunResult r = Diff({"--format", format, out});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "Failed with error:reviewer failed: unknown format \"" +
                               std::string(format) + "\"; one of \"json\", \"jsonf\", \"text\"\n"))
        << r.err;
    // No "Diffing" line shows the refusal happened before the reviews were paired.
    EXPECT_FALSE(Has(r.err, "Diffing")) << r.err;
    EXPECT_EQ(ReadFile(out), earlier);
    // Nor is anything written to standard output in place of a file.
    RunResult to_stdout = Diff({"--format", format});
    EXPECT_EQ(to_stdout.status, 1) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, "");
  }
}

TEST_F(DiffReviewE2E, GzipResultWhateverTheFormat) {
  for (const char* format : {"json", "text"}) {
    SCOPED_TRACE(format);
    // The plain stdout run is the reference the decompressed file must equal.
    RunResult plain = Diff({"--format", format});
    const std::string out = Path("r.json.gz");
    RunResult r = Diff({"--format", format, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The file is read back through the gzip reader: a missing or bad header makes in empty, a
    // broken stream makes text empty.
    auto in = OpenGzipReader(NewMemoryReader(ReadFile(out)));
    ASSERT_TRUE(in.has_value());
    auto text = ReadAll(**in);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, plain.out);
    // Guards against both sides being empty, which would let the equality above pass trivially.
    EXPECT_FALSE(plain.out.empty());
  }
}

// The compact report of matched pairs (by the rule "match_loc(file)") and
// the "only" lists, from records in the compact form.
std::string CompactReport(const std::vector<std::pair<std::string, std::string>>& matched,
                          const std::vector<std::string>& only_v1,
                          const std::vector<std::string>& only_v2) {
  // Joins items with commas, without a trailing one; an empty vector gives "".
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out;
  };
  std::vector<std::string> pairs;
  for (const auto& [v1, v2] : matched) {
    pairs.push_back("{\"v1\":" + v1 + ",\"v2\":" + v2 + ",\"rule\":\"match_loc(file)\"}");
  }
  std::vector<std::string> fields;
  // Taking pairs by const pointer gives all three initializers the same type, std::pair<const
  // char*, const std::vector<std::string>*>, which the braced list needs to deduce one element
  // type.
  for (const auto& [name, items] :
       {std::pair{"matched", &std::as_const(pairs)}, std::pair{"only_v1", &only_v1},
        std::pair{"only_v2", &only_v2}}) {
    // A list with no items is left out of the report, so all three empty give "{}", the output
    // MissingAndEmptyLists expects.
    if (!items->empty()) fields.push_back(std::string("\"") + name + "\":[" + join(*items) + "]");
  }
  return "{" + join(fields) + "}";
}

TEST_F(DiffReviewE2E, Switches) {
  // Two pairs by file name: one of equal invariants (inv-a) and one not
  // (inv-b with inv-c); v1 also has an untriaged review nothing pairs with.
  // The records are written as the compact report prints them.
  const std::string a1 =
      "{\"invariant\":\"inv-a\",\"review_data\":{\"status\":\"Confirmed\"},\"comments\":[{"
      "\"text\":\"c-v1\"}],\"locations\":[{\"file\":\"f.c\"}],\"id\":\"1\"}";
  // a1 without its comments, the form --skip-comments prints; a2_bare is the same for a2.
  const std::string a1_bare =
      "{\"invariant\":\"inv-a\",\"review_data\":{\"status\":\"Confirmed\"},\"locations\":[{"
      "\"file\":\"f.c\"}],\"id\":\"1\"}";
  const std::string b1 =
      "{\"invariant\":\"inv-b\",\"review_data\":{\"status\":\"Confirmed\"},\"locations\":[{"
      "\"file\":\"g.c\"}],\"id\":\"2\"}";
  // u1 carries only the default markup, which counts as untriaged: --triaged_v1 drops it while
  // keeping a1 and b1.
  const std::string u1 = "{\"invariant\":\"inv-u\"," RV_DEFAULT_MARKUP
                         ",\"locations\":[{\"file\":\"u.c\"}],\"id\":\"3\"}";
  const std::string a2 =
      "{\"invariant\":\"inv-a\",\"comments\":[{\"text\":\"c-v2\"}],\"locations\":[{\"file\":"
      "\"f.c\"}],\"id\":\"11\"}";
  const std::string a2_bare =
      "{\"invariant\":\"inv-a\",\"locations\":[{\"file\":\"f.c\"}],\"id\":\"11\"}";
  const std::string c2 = "{\"invariant\":\"inv-c\"," RV_DEFAULT_MARKUP
                         ",\"locations\":[{\"file\":\"g.c\"}],\"id\":\"12\"}";
  // v1 has 3 reviews and v2 has 2, so an unfiltered run pairs 3 x 2 = 6.
  const std::string v1 = Write("s1.json", a1 + "\n" + b1 + "\n" + u1 + "\n");
  const std::string v2 = Write("s2.json", a2 + "\n" + c2 + "\n");
  const std::string rules = Write("r.txt", "match_loc(file)");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    const char* diffing;
  };
  // The pair counts follow the filtered lists: triaged_v1 leaves 2 x 2 = 4, and triaged_v2 leaves
  // v2 empty, so 3 x 0 = 0, and every v1 review is in "only_v1".
  const Case cases[] = {
      {.name = "plain",
       .out = CompactReport({{a1, a2}, {b1, c2}}, {u1}, {}),
       .diffing = "Diffing 6 review pairs with 1 rules"},
      // The pair of equal invariants leaves the report; its reviews do not
      // move to the "only" lists.
      {.name = "skip-matched-invariants",
       .args = {"--skip-matched-invariants"},
       .out = CompactReport({{b1, c2}}, {u1}, {}),
       .diffing = "Diffing 6 review pairs with 1 rules"},
      {.name = "skip-comments",
       .args = {"--skip-comments"},
       .out = CompactReport({{a1_bare, a2_bare}, {b1, c2}}, {u1}, {}),
       .diffing = "Diffing 6 review pairs with 1 rules"},
      // v1 keeps its triaged inv-a and inv-b: the untriaged inv-u is in no list.
      {.name = "triaged_v1",
       .args = {"--triaged_v1"},
       .out = CompactReport({{a1, a2}, {b1, c2}}, {}, {}),
       .diffing = "Diffing 4 review pairs with 1 rules"},
      // v2 has nothing triaged: inv-a has no review data, inv-c the default.
      {.name = "triaged_v2",
       .args = {"--triaged_v2"},
       .out = CompactReport({}, {a1, b1, u1}, {}),
       .diffing = "Diffing 0 review pairs with 1 rules"},
      {.name = "both triaged",
       .args = {"--triaged_v1", "--triaged_v2"},
       .out = CompactReport({}, {a1, b1}, {}),
       .diffing = "Diffing 0 review pairs with 1 rules"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is run in the compact JSON form so its output can be built with CompactReport.
    std::vector<std::string> args = {"diff-review", "--v1", v1,         "--v2", v2,
                                     "--rule",      rules,  "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(Has(r.err, c.diffing)) << r.err;
  }
}

TEST_F(DiffReviewE2E, MatchInvariantsFollowsTheCheckerOrder) {
  // Pairs by equal invariants; the lists come out sorted by warning class,
  // then invariant.
  const std::string v1 = Write("m1.json",
                               "{\"invariant\":\"k2\",\"locations\":[{\"warnClass\":\"B\"}],"
                               "\"id\":\"1\"}\n"
                               "{\"invariant\":\"k9\",\"locations\":[{\"warnClass\":\"A\"}],"
                               "\"id\":\"2\"}\n"
                               "{\"invariant\":\"k1\",\"locations\":[{\"warnClass\":\"B\"}],"
                               "\"id\":\"3\"}\n");
  const std::string v2 = Write("m2.json",
                               "{\"invariant\":\"k2\",\"locations\":[{\"warnClass\":\"Z\"}],"
                               "\"id\":\"12\"}\n"
                               "{\"invariant\":\"k8\",\"locations\":[{\"warnClass\":\"Y\"}],"
                               "\"id\":\"18\"}\n"
                               "{\"invariant\":\"k7\",\"locations\":[{\"warnClass\":\"X\"}],"
                               "\"id\":\"17\"}\n");
  // "--match-invariants" pairs k2 with k2 even though their warning classes differ, B against Z.
  RunResult r = Run({"diff-review", "--v1", v1, "--v2", v2, "--rule", Write("r.txt", "match_inv()"),
                     "--match-invariants", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected order comes from sorting, not input: only_v1 lists k9 (class A) before k1 (class
  // B), and only_v2 lists k7 (X) before k8 (Y), although v2 gave k8 first.
  EXPECT_EQ(
      r.out,
      "{\"matched\":[{\"v1\":{\"invariant\":\"k2\",\"locations\":[{\"warnClass\":\"B\"}],"
      "\"id\":\"1\"},\"v2\":{\"invariant\":\"k2\",\"locations\":[{\"warnClass\":\"Z\"}],"
      "\"id\":\"12\"},\"rule\":\"match_inv()\"}],\"only_v1\":[{\"invariant\":\"k9\",\"locations\":["
      "{\"warnClass\":\"A\"}],\"id\":\"2\"},{\"invariant\":\"k1\",\"locations\":[{"
      "\"warnClass\":\"B\"}],\"id\":\"3\"}],\"only_v2\":[{\"invariant\":\"k7\",\"locations\":"
      "[{\"warnClass\":\"X\"}],\"id\":\"17\"},{\"invariant\":\"k8\",\"locations\":[{"
      "\"warnClass\":\"Y\"}],\"id\":\"18\"}]}");
}

TEST_F(DiffReviewE2E, MissingAndEmptyLists) {
  const std::string rules = Write("r.txt", "match_loc(file)");
  // Without a v2 list the v1 reviews are split by their markup: the
  // untriaged one becomes the v2 side.
  const std::string mixed =
      Write("mixed.json",
            "{\"invariant\":\"t\",\"review_data\":{\"status\":\"Confirmed\"},\"locations\":[{"
            "\"file\":\"a.c\"}],\"id\":\"1\"}\n"
            "{\"invariant\":\"u\"," RV_DEFAULT_MARKUP
            ",\"locations\":[{\"file\":\"a.c\"}],"
            "\"id\":\"2\"}\n");
  // No --v2 is given; the markup split makes the Confirmed review t the v1 side and the
  // default-markup review u the v2 side, which then pair by a.c.
  RunResult split = Run({"diff-review", "--v1", mixed, "--rule", rules, "--format", "json"});
  ASSERT_EQ(split.status, 0) << split.err;
  EXPECT_EQ(split.out,
            "{\"matched\":[{\"v1\":{\"invariant\":\"t\",\"review_data\":{\"status\":\"Confirmed\"}"
            ",\"locations\":[{\"file\":\"a.c\"}],\"id\":\"1\"},\"v2\":{\"invariant\":\"u\","
            "\"review_data\":{\"status\":\"Undecided\",\"severity\":\"Unspecified\",\"action\":"
            "\"Undecided\"},\"locations\":[{\"file\":\"a.c\"}],\"id\":\"2\"},\"rule\":\"match_loc("
            "file)\"}]}");
  // The pair count is of the lists as given: no v2 list, no pairs.
  EXPECT_TRUE(Has(split.err, "Diffing 0 review pairs with 1 rules")) << split.err;

  // An empty file is a valid list with no reviews.
  const std::string empty = Write("empty.json", "");
  // Three setups, both lists empty, only an empty v1, and no lists at all, must each end with
  // status 0 and the report "{}".
  for (const auto& extra : {std::vector<std::string>{"--v1", empty, "--v2", empty},
                            std::vector<std::string>{"--v1", empty}, std::vector<std::string>{}}) {
    // The trace is labelled by argument count: 4, 2 or 0.
    SCOPED_TRACE(extra.size());
    std::vector<std::string> args = {"diff-review", "--rule", rules};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{}");
  }
}

// Every pair is evaluated (one location group): done / total x 100 over 20
// pairs gives 55 and then 65, as 12 / 20 x 100 lies just below 60.
TEST_F(DiffReviewE2E, ProgressByDoneOverTotal) {
  std::string v1, v2;
  // Four v1 and five v2 reviews, all in same.c, give 4 x 5 = 20 pairs, each worth 5 % of the
  // progress.
  for (int i = 1; i <= 4; ++i) {
    v1 += "{\"invariant\":\"a" + std::to_string(i) +
          "\",\"locations\":[{\"file\":\"same.c\"}],\"id\":\"" + std::to_string(i) + "\"}\n";
  }
  for (int i = 1; i <= 5; ++i) {
    v2 += "{\"invariant\":\"b" + std::to_string(i) +
          "\",\"locations\":[{\"file\":\"same.c\"}],\"id\":\"" + std::to_string(10 + i) + "\"}\n";
  }
  RunResult r = Run({"diff-review", "--v1", Write("p1.json", v1), "--v2", Write("p2.json", v2),
                     "--rule", Write("r.txt", "match_inv()")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Diffing 20 review pairs with 1 rules")) << r.err;
  // LinesWith trims the log prefix so the progress lines compare as exact strings.
  const std::vector<std::string> lines = LinesWith(r.err, "Processed ");
  auto at = std::find(lines.begin(), lines.end(), "Processed 55 %");
  ASSERT_NE(at, lines.end()) << r.err;
  ASSERT_NE(at + 1, lines.end()) << r.err;
  EXPECT_EQ(*(at + 1), "Processed 65 %");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Processed 60 %"), 0);
  // The first report is after one pair, 1 / 20 x 100 = 5, and the last after all twenty.
  EXPECT_EQ(lines.front(), "Processed 5 %");
  EXPECT_EQ(lines.back(), "Processed 100 %");
  // The end of the task comes before the result is written.
  const size_t all = r.err.find("All reviews processed");
  ASSERT_NE(all, std::string::npos);
  // The task's end message must appear in standard error before the line saying where the result
  // goes.
  EXPECT_LT(all, r.err.find("Writing result to stdout"));
}

TEST_F(DiffReviewE2E, RefusedRuns) {
  const std::string out = Path("o.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
    bool fatal;
  };
  // All cases are built before the loop, so "ok.txt" is already written by the third case's Write
  // when later cases name it through Path.
  const Case cases[] = {
      {.name = "rule that does not compile",
       .args = {"--rule", Write("bad.txt", "match_inv( &&")},
       .message = "Failed with error:reviewer failed: failed to replicate review: failed to diff "
                  "reviews: ",
       .fatal = false},
      {.name = "no rule file",
       .args = {},
       .message = "No path to rules is provided",
       .fatal = true},
      {.name = "an option diff-review does not have",
       .args = {"--rule", Write("ok.txt", "match_inv()"), "--verbose"},
       .message = "Incorrect Usage:",
       .fatal = false},
      {.name = "missing v2 file",
       .args = {"--rule", Path("ok.txt"), "--v2", Path("none.json")},
       .message = "failed to replicate review: cannot open source file open ",
       .fatal = false},
      {.name = "snapshot without a server",
       .args = {"--rule", Path("ok.txt"), "--v1-snapshot", "s1"},
       .message = "Source snapshot is not found or empty",
       .fatal = true},
      {.name = "result over the v1 file",
       .args = {"--rule", Path("ok.txt"), Path("v1.json")},
       .message = "are the same file",
       .fatal = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result file is removed before each case, so the check below sees only what this run
    // left.
    fs::remove(out);
    // kV1 is rewritten for every case, so the check at the end compares against a fresh copy.
    std::vector<std::string> args = {"diff-review", "--v1", Write("v1.json", kV1)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The "result over the v1 file" case names v1.json itself as the result path, so o.json is not
    // appended for it.
    if (!Has(c.name, "result over")) args.push_back(out);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    // Both streams are searched, since the message may appear on either.
    EXPECT_TRUE(Has(r.err + r.out, c.message)) << r.err << r.out;
    // Fatal cases end without a "Failed with error" line, while the others print one.
    EXPECT_EQ(Has(r.err, "Failed with error"), !c.fatal) << r.err;
    EXPECT_FALSE(fs::exists(out));
    // No refused run may change the v1 input, including the one that names it as the result.
    EXPECT_EQ(ReadFile(Path("v1.json")), kV1);
  }
}

TEST_F(DiffReviewE2E, DebugLogsTheRules) {
  // "--debug" comes before the subcommand, as a global option.
  RunResult r = Run({"--debug", "diff-review", "--v1", Write("v1.json", kV1), "--rule",
                     Write("rules.txt", "match_inv();;\nmatch_loc(file)")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The rule text "match_inv();;\nmatch_loc(file)" yields two rules: the empty entry between the
  // semicolons is dropped and the line feed also separates rules.
  EXPECT_TRUE(Has(r.err, "Rules [match_inv() match_loc(file)]\n")) << r.err;
  // With no v2 list the count is 0 pairs, while both rules are still counted.
  EXPECT_TRUE(Has(r.err, "Diffing 0 review pairs with 2 rules"));
}

// Both sides from the markup export of one branch, each narrowed to the
// warnings of its snapshot.
TEST(DiffReviewServerE2E, SnapshotSidesFromTheServer) {
  test_support::FakeServer server;
  server.AddUser("admin", "pw");
  server.AddProject("p1", "Core").AddBranch("p1", "b1", "master");
  // Two snapshots of one branch; the markers below decide which invariants each snapshot sees.
  server.AddSnapshot("b1", test_support::FakeSnapshot{.id = "s1", .name = "nightly-1"});
  server.AddSnapshot("b1", test_support::FakeSnapshot{.id = "s2", .name = "nightly-2"});
  auto marker = [](std::string id, std::string invariant) {
    formats::Marker m;
    m.id = std::move(id);
    m.invariant = std::move(invariant);
    return m;
  };
  server.AddMarker("s1", marker("m1", "inv-a"));
  server.AddMarker("s1", marker("m2", "inv-b"));
  server.AddMarker("s2", marker("m3", "inv-a"));
  server.AddMarker("s2", marker("m4", "inv-x"));
  // Both sides draw on this one markup export of branch b1, three reviews in all.
  server.SetMarkup("b1",
                   "{\"invariant\":\"inv-a\",\"review_data\":{\"status\":\"Confirmed\"},"
                   "\"id\":\"1\"}\n"
                   "{\"invariant\":\"inv-b\",\"id\":\"2\"}\n"
                   "{\"invariant\":\"inv-x\",\"id\":\"3\"}\n");
  server.Start();
  TestDir dir;
  // v1 is named by project name and snapshot name, v2 by project id "p1" and "S2", which the run
  // resolves to snapshot s2; dir.Fresh() is the home folder.
  RunResult r = RunReviewer(
      {"--host", server.Url(), "--password", "pw", "diff-review", "--v1-project", "Core",
       "--v1-snapshot", "nightly-1", "--v2-project", "p1", "--v2-snapshot", "S2",
       "--match-invariants", "--rule", dir.Write("r.txt", "match_inv()"), "--format", "json"},
      dir.Fresh());
  ASSERT_EQ(r.status, 0) << r.err;
  // The export is requested once per side even though both sides are the same branch.
  EXPECT_EQ(server.Only("POST", "/api/public/markup/export").size(), 2u);
  // inv-x is not seen in s1 and inv-b not in s2: each is in its side's
  // "only" list; inv-a pairs.
  EXPECT_EQ(r.out,
            "{\"matched\":[{\"v1\":{\"invariant\":\"inv-a\",\"review_data\":{\"status\":"
            "\"Confirmed\"},\"id\":\"1\"},\"v2\":{\"invariant\":\"inv-a\",\"review_data\":{"
            "\"status\":\"Confirmed\"},\"id\":\"1\"},\"rule\":\"match_inv()\"}],\"only_v1\":[{"
            "\"invariant\":\"inv-b\","
            "\"id\":\"2\"}],\"only_v2\":[{\"invariant\":\"inv-x\",\"id\":\"3\"}]}");
  EXPECT_TRUE(Has(r.err, "Creating snapshot filters")) << r.err;
  // 9 = 3 x 3: the pairs are counted over the two exported lists before the snapshot filters
  // narrow them.
  EXPECT_TRUE(Has(r.err, "Diffing 9 review pairs with 1 rules")) << r.err;
}

}  // namespace
}  // namespace rv::e2e
