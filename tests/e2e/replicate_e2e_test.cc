// replicate, modify and invariants on review files, run as the user runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/gzip.h"
#include "e2e/review_fixtures.h"
#include "e2e/run_binary.h"

namespace rv::e2e {
namespace {

namespace fs = std::filesystem;

// A triaged source and an untriaged target that share two invariants.
constexpr const char* kSource =
    "{\"invariant\":\"inv-a\",\"review_data\":{\"status\":\"Confirmed\",\"severity\":\"Major\"},"
    "\"comments\":[{\"text\":\"real bug\",\"createdBy\":\"ann\"}],\"id\":\"1\"}\n"
    "{\"invariant\":\"inv-b\",\"review_data\":{\"status\":\"False Positive\"},\"id\":\"2\"}\n"
    "{\"invariant\":\"inv-c\",\"review_data\":{\"status\":\"Confirmed\"},\"id\":\"3\"}\n";
// Target ids 12, 19 and 11 come in an order unlike the source's, so the output order shows whose
// order is kept. inv-x has no source twin and never changes.
constexpr const char* kTarget = "{\"invariant\":\"inv-b\"," RV_DEFAULT_MARKUP
                                ",\"id\":\"12\"}\n"
                                "{\"invariant\":\"inv-x\"," RV_DEFAULT_MARKUP
                                ",\"id\":\"19\"}\n"
                                "{\"invariant\":\"inv-a\"," RV_DEFAULT_MARKUP ",\"id\":\"11\"}\n";

// Splits on line feeds with getline, so a final line feed adds no empty entry: "a\nb\n" gives two
// lines and "" gives none, which is what the zero-line cases count. A carriage return stays part
// of its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Each test owns one TestDir. Review files, rules and results are written at its top, while the
// home folder of the runs is a run-N folder inside it, so the tool's tmp and cache folders never
// mix with the inputs.
class ReviewFilesE2E : public ::testing::Test {
 protected:
  // Fresh makes run-1 on the first call for this TestDir. Every run of the test shares this home,
  // working folder and TMPDIR, so a default log file persists across the runs of one test.
  void SetUp() override { home_ = dir_.Fresh(); }
  // Writes or overwrites the named file below the test folder and returns its absolute path,
  // creating parent folders first so names such as "files/src.json" work.
  std::string Write(const std::string& name, const std::string& bytes) {
    fs::create_directories((dir_.path() / name).parent_path());
    return dir_.Write(name, bytes);
  }
  // Only forms the path. It is used for files the run itself should create, or to name again a
  // file that an earlier Write already made.
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  // env entries replace or join the base environment that RunReviewer builds; nothing from the
  // test process's own environment reaches the child.
  RunResult Run(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    return RunReviewer(args, home_, RunOptions{.env = std::move(env)});
  }
  // replicate of kSource onto kTarget by equal invariants, plus the args.
  RunResult Replicate(std::vector<std::string> extra, const std::string& rule = "match_inv()") {
    // Rewrites the three input files on each call, so a test may call it more than once with
    // different rules.
    std::vector<std::string> args = {"replicate",
                                     "--file",
                                     Write("src.json", kSource),
                                     "--target-file",
                                     Write("tgt.json", kTarget),
                                     "--rule",
                                     Write("rules.txt", rule)};
    // Extras go after the rule option, so a bare path at their end becomes the result file, and a
    // run without one writes to standard output.
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  TestDir dir_;  // removed with the files when the test ends
  // Passed as the child's HOME and working folder; RunReviewer also puts tmp and cache below it.
  std::string home_;
};

TEST_F(ReviewFilesE2E, ReplicateToStandardOutput) {
  // No result path: the changed reviews go to standard output and progress goes to standard error.
  RunResult r = Replicate({});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.out);
  // The changed targets, in target order, with the source's markup.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // inv-b (target id 12) takes False Positive from source id 2, and inv-a (id 11) takes the
  // comment of source id 1. inv-x is absent because only changed targets are written.
  EXPECT_TRUE(Has(lines[0], "\"invariant\":\"inv-b\"") && Has(lines[0], "False Positive"));
  EXPECT_TRUE(Has(lines[1], "\"invariant\":\"inv-a\"") && Has(lines[1], "real bug"));
  EXPECT_TRUE(Has(r.err, "Processing 3 reviews with 1 rules"));
  EXPECT_TRUE(Has(r.err, "Performed 2 updates. Writing result to stdout"));
  EXPECT_TRUE(Has(r.err, "All reviews processed"));
}

TEST_F(ReviewFilesE2E, ReplicateToGzipFileWithJournal) {
  // The test reads this result back through the gzip reader, so the .gz ending of the name is what
  // asks for compressed output.
  const std::string out = Path("out/r.json.gz");
  // Created beforehand so that the run only has to create the file itself.
  fs::create_directories(dir_.path() / "out");
  // The journal option and its path come before the positional result path.
  RunResult r = Replicate({"--journal", Path("j.json"), out});
  ASSERT_EQ(r.status, 0) << r.err;
  // With a result file named, standard output stays empty.
  EXPECT_EQ(r.out, "");
  // Decompresses the whole result in memory; has_value fails if the bytes lack a gzip header.
  auto in = OpenGzipReader(NewMemoryReader(ReadFile(out)));
  ASSERT_TRUE(in.has_value());
  const auto lines = Lines(*ReadAll(**in));
  ASSERT_EQ(lines.size(), 2u);
  // The second line is inv-a, which carries source id 1's comment.
  EXPECT_TRUE(Has(lines[1], "real bug"));
  const std::string journal = ReadFile(Path("j.json"));
  // The journal is JSON indented four spaces per level and starts straight with the actions list.
  EXPECT_TRUE(journal.starts_with("{\n    \"actions\": [\n        {\n")) << journal;
  EXPECT_FALSE(Has(journal, "\"kind\""));  // Replicate is the default kind
  // inv-a pairs source id 1 with target id 11, so that action is recorded under both ids.
  EXPECT_TRUE(Has(journal, "\"source_id\": \"1\""));
  EXPECT_TRUE(Has(journal, "\"target_id\": \"11\""));
  // The journal ends at its closing brace, with no line feed after it.
  EXPECT_NE(journal.back(), '\n');
  EXPECT_TRUE(Has(r.err, "Writing modification journal to " + Path("j.json")));
  EXPECT_TRUE(Has(r.err, "Performed 2 updates. Writing result to " + out));
}

TEST_F(ReviewFilesE2E, ReplicateTargetChoiceAndSkips) {
  // Every case shares this source and a rule that only touches unprocessed targets.
  const std::string src = Write("src.json", kSource);
  const std::string rules = Write("rules.txt", "unprocessed() && match_inv()");
  // lines is the expected count of output lines. with_status and with_comment say whether the
  // source's Confirmed status and its "real bug" comment show up in that output.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t lines;
    bool with_status;
    bool with_comment;
  };
  // Order matters: the empty-target and target-file cases Write the files that later cases only
  // name with Path.
  const Case cases[] = {
      // Without a target the triaged reviews are sources and the rest targets:
      // nothing untriaged here, so nothing changes.
      {.name = "no target", .lines = 0, .with_status = false, .with_comment = false},
      {.name = "empty target file",
       .args = {"--target-file", Write("empty.json", "")},
       .lines = 0,
       .with_status = false,
       .with_comment = false},
      {.name = "process-all with an empty target",
       .args = {"--process-all", "--target-file", Path("empty.json")},
       .lines = 0,
       .with_status = false,
       .with_comment = false},
      {.name = "target file",
       .args = {"--target-file", Write("tgt.json", kTarget)},
       .lines = 2,
       .with_status = true,
       .with_comment = true},
      {.name = "skip comments",
       .args = {"--target-file", Path("tgt.json"), "--skip-comments"},
       .lines = 2,
       .with_status = true,
       .with_comment = false},
      {.name = "skip status",
       .args = {"--target-file", Path("tgt.json"), "--skip-status"},
       .lines = 2,
       .with_status = false,
       .with_comment = true},
  };
  // Each case runs from scratch on the same source and rules; only the extra arguments differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case arguments are appended after the rule, so the target options come last.
    std::vector<std::string> args = {"replicate", "--file", src, "--rule", rules};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), c.lines) << r.out;
    // Targets start as Undecided, so Confirmed in the output can only come from copied source
    // markup. With --skip-status it is missing even though both targets still change.
    EXPECT_EQ(Has(r.out, "Confirmed"), c.with_status) << r.out;
    // "real bug" is inv-a's comment in kSource, so it appears only when comments are copied.
    EXPECT_EQ(Has(r.out, "real bug"), c.with_comment) << r.out;
  }
}

TEST_F(ReviewFilesE2E, ProcessAllMakesEverySourceATarget) {
  // A triaged and an untriaged review in one file: without a target list
  // the engine splits them by markup; with process-all both are targets too.
  const std::string src = Write("src.json",
                                "{\"invariant\":\"k1\",\"review_data\":{\"status\":\"Confirmed\"},"
                                "\"locations\":[{\"file\":\"a.c\"}],\"id\":\"1\"}\n"
                                "{\"invariant\":\"k2\"," RV_DEFAULT_MARKUP
                                ",\"locations\":[{\"file\":\"a.c\"}],"
                                "\"id\":\"2\"}\n");
  // k1 and k2 share the location file a.c, which is what this rule matches on.
  const std::string rules = Write("rules.txt", "match_loc(file)");
  RunResult plain = Run({"replicate", "--file", src, "--rule", rules});
  RunResult all = Run({"replicate", "--file", src, "--rule", rules, "--process-all"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(all.status, 0) << all.err;
  // Without --process-all only the untriaged k2 is a target; it takes k1's Confirmed and is the
  // single changed line.
  ASSERT_EQ(Lines(plain.out).size(), 1u) << plain.out;
  EXPECT_TRUE(Has(plain.out, "\"k2\"") && Has(plain.out, "Confirmed"));
  // With --process-all the triaged k1 is a target too, so both lines are written.
  EXPECT_EQ(Lines(all.out).size(), 2u) << all.out;
}

TEST_F(ReviewFilesE2E, ModifyWritesOnlyTheChangedReviewsInLoadedOrder) {
  // m1 and m3 carry warn classes that contain NULL_DEREF; m2's LEAK does not.
  const std::string src =
      Write("src.json", "{\"invariant\":\"m1\"," RV_DEFAULT_MARKUP
                        ",\"locations\":[{\"warnClass\":\"NULL_DEREF\"}],\"id\":\"1\"}\n"
                        "{\"invariant\":\"m2\"," RV_DEFAULT_MARKUP
                        ",\"locations\":[{\"warnClass\":\"LEAK\"}],\"id\":\"2\"}\n"
                        "{\"invariant\":\"m3\"," RV_DEFAULT_MARKUP
                        ",\"locations\":[{\"warnClass\":\"NULL_DEREF.X\"}],\"id\":\"3\"}\n");
  // set_status_if sets Confirmed only where the regex matches the warn class. The test expects m1
  // and m3 to change, with NULL_DEREF.X counted as a match, while m2 stays as it is.
  const std::string rules = Write("rules.txt",
                                  "unprocessed() && set_status_if(match_source_re(warnclass, "
                                  "\"NULL_DEREF\"), status(Confirmed))");
  RunResult r = Run({"modify", "--file", src, "--rule", rules, "--journal", Path("j.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.out);
  // Only changed reviews are written, in the order the file lists them: m1 then m3, with m2 left
  // out.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(Has(lines[0], "\"m1\"") && Has(lines[0], "Confirmed"));
  EXPECT_TRUE(Has(lines[1], "\"m3\"") && Has(lines[1], "Confirmed"));
  const std::string journal = ReadFile(Path("j.json"));
  // Modify records its actions with kind Update, while replicate's journal leaves the kind out.
  EXPECT_TRUE(Has(journal, "\"kind\": \"Update\"")) << journal;
  EXPECT_TRUE(Has(r.err, "Performed 2 updates. Writing result to stdout"));
}

// A status, severity or action that no review may hold, written in a modify
// rule, is refused when the rules compile, before any review: the earlier
// result and journal stay byte for byte, where the run would otherwise have
// logged a failure for every review and replaced them with empty ones.
TEST_F(ReviewFilesE2E, ModifyRefusesAMarkupWordNoReviewMayHold) {
  const std::string src = Write("src.json", kSource);
  const std::string out = Path("out.json");
  const std::string journal = Path("j.json");
  // A valid rule. Each of the three reviews gets status False Positive, severity Unspecified and
  // Ignore, which yields the result and journal that the refused runs must leave alone.
  const std::string fixed =
      R"(set_status_if(any(), status("False Positive", Unspecified, Ignore)))";
  RunResult earlier = Run(
      {"modify", "--file", src, "--rule", Write("rules.txt", fixed), "--journal", journal, out});
  ASSERT_EQ(earlier.status, 0) << earlier.err;
  ASSERT_TRUE(Has(earlier.err, "Performed 3 updates")) << earlier.err;
  const std::string result = ReadFile(out);
  const std::string journal_text = ReadFile(journal);
  ASSERT_EQ(Lines(result).size(), 3u);
  // The status list as the error message spells it.
  constexpr const char* kStatuses =
      R"("Confirmed", "Won't fix", "False Positive", "Unclear", "Undecided")";
  struct Case {
    std::string rule;
    std::string message;
  };
  // Columns count from 1 at the rule's start. "set_status_if(any(), status(" is 28 characters, so
  // the first argument begins at column 29. In the full_status rule, Ignore begins at column 50,
  // after "c" and Confirmed.
  const Case cases[] = {
      {R"(set_status_if(any(), status("False positive", Unspecified, Ignore)))",
       "column 29: invalid status \"False positive\"; one of " + std::string(kStatuses)},
      {"set_status_if(any(), status(Major))",
       "column 29: invalid status \"Major\"; one of " + std::string(kStatuses)},
      {R"(set_status_if(any(), full_status("c", Confirmed, Ignore)))",
       R"(column 50: invalid severity "Ignore"; one of "Unspecified", "Critical", "Major", "Minor")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Each case rewrites rules.txt and aims at the same result and journal as the valid run.
    RunResult r = Run(
        {"modify", "--file", src, "--rule", Write("rules.txt", c.rule), "--journal", journal, out});
    EXPECT_EQ(r.status, 1) << r.err;
    // The whole error line ends with the rule text, a colon, the column message and a line feed.
    EXPECT_TRUE(Has(r.err,
                    "Failed with error:reviewer failed: failed to replicate review: failed "
                    "to modify reviews: invalid expression 0 " +
                        c.rule + ": " + c.message + "\n"))
        << r.err;
    // There is no per-review failure and no update count: the rule is refused before any review is
    // touched.
    EXPECT_FALSE(Has(r.err, "failed to apply set_status_if")) << r.err;
    EXPECT_FALSE(Has(r.err, "Performed")) << r.err;
    // The result and the journal still hold the bytes of the valid run.
    EXPECT_EQ(ReadFile(out), result);
    EXPECT_EQ(ReadFile(journal), journal_text);
  }
}

TEST_F(ReviewFilesE2E, RefusedRunsWriteNothing) {
  const std::string src = Write("src.json", kSource);
  const std::string rules = Write("rules.txt", "match_inv()");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  // Each case names a file the run reads, or another of its outputs, as its result or journal, or
  // adds a second --rule that does not parse. Every case must end with status 1.
  const Case cases[] = {
      {"result over the source",
       {"--target-file", Write("tgt.json", kTarget), src},
       "are the same file"},
      {"result over the rule file",
       {"--target-file", Path("tgt.json"), rules},
       "are the same file"},
      {"journal is the result",
       {"--target-file", Path("tgt.json"), "--journal", Path("o.json"), Path("o.json")},
       "are the same file"},
      {"journal in a missing folder",
       {"--target-file", Path("tgt.json"), "--journal", Path("no/such/dir/j.json"), Path("o.json")},
       "Cannot write journal"},
      {"rule that does not compile",
       {"--target-file", Path("tgt.json"), "--rule", Write("bad.txt", "match_inv( &&"),
        Path("o.json")},
       "Failed with error:reviewer failed: failed to replicate review: failed to replicate "
       "reviews: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // o.json is deleted first, so a file left by an earlier case cannot hide one that this case
    // creates.
    fs::remove(Path("o.json"));
    std::vector<std::string> args = {"replicate", "--file", src, "--rule", rules};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_FALSE(fs::exists(Path("o.json")));
    // The source and rule file stay unchanged, including in the cases that name them as the
    // result.
    EXPECT_EQ(ReadFile(src), kSource);
    EXPECT_EQ(ReadFile(rules), "match_inv()");
  }
}

// Every file below the folder with its bytes.
std::map<std::string, std::string> FilesBelow(const fs::path& folder) {
  // Keys are path strings and values are file bytes, so comparing two maps catches both changed
  // bytes and newly created files. Folder links are not followed, and a link to a folder is no
  // regular file, so files under files/real are listed once.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out[e.path().string()] = ReadFile(e.path());
  }
  return out;
}

// A log file, journal or result that is another file of the run is refused
// before anything is written: no file changes, none is created.
TEST_F(ReviewFilesE2E, PathCollisionsAreRefusedBeforeAnythingIsWritten) {
  // The journal and result already exist with placeholder bytes, so any write to them would show
  // in the snapshot.
  const std::string src = Write("files/src.json", kSource);
  const std::string tgt = Write("files/tgt.json", kTarget);
  const std::string rules = Write("files/rules.txt", "match_inv()");
  const std::string journal = Write("files/j.json", "old journal");
  const std::string result = Write("files/r.json", "old result");
  // files/linked points at files/real, so files/linked/x.json and files/real/x.json name one file
  // although neither exists yet.
  fs::create_directories(Path("files/real"));
  fs::create_symlink(Path("files/real"), Path("files/linked"));
  struct Case {
    const char* name;
    std::vector<std::string> global;  // before the command
    std::vector<std::string> args;    // after the source, target and rule options
    const char* message;
  };
  // The cases cover a log file equal to each input and output, standard output reached as
  // /dev/stdout or /proc/self/fd/1 while the result goes there, and a journal and result that meet
  // only through the folder link. {j} and {s} in a message are replaced by the journal and source
  // paths below.
  const Case cases[] = {
      {.name = "log file is the journal",
       .global = {"--log-file", journal},
       .args = {"--journal", journal, result},
       .message = "the journal \"{j}\" and the log file \"{j}\" are the same file"},
      {.name = "log file is the source",
       .global = {"--log-file", src},
       .args = {result},
       .message = "the source file \"{s}\" and the log file \"{s}\" are the same file"},
      {.name = "log file is the target",
       .global = {"--log-file", tgt},
       .args = {result},
       .message = "and the log file"},
      {.name = "log file is the rule file",
       .global = {"--log-file", rules},
       .args = {result},
       .message = "and the log file"},
      {.name = "log file is the result",
       .global = {"--log-file", result},
       .args = {result},
       .message = "and the log file"},
      {.name = "log file on standard output",
       .global = {"--log-file", "/dev/stdout"},
       .message = "the result file \"standard output\" and the log file \"/dev/stdout\""},
      {.name = "new journal through a linked folder",
       .args = {"--journal", Path("files/linked/x.json"), Path("files/real/x.json")},
       .message = "the result file"},
      {.name = "journal on standard output",
       .args = {"--journal", "/dev/stdout"},
       .message =
           "the result file \"standard output\" and the journal \"/dev/stdout\" are the same file"},
      {.name = "journal on fd 1",
       .args = {"--journal", "/proc/self/fd/1"},
       .message = "are the same file"},
  };
  // Snapshot taken once; every refused case must leave the folder equal to it.
  const auto before = FilesBelow(Path("files"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Global options such as --log-file come before the command, then the fixed source, target and
    // rule options, then the case's arguments.
    std::vector<std::string> args = c.global;
    for (const std::string& a : {std::string("replicate"), std::string("--file"), src,
                                 std::string("--target-file"), tgt, std::string("--rule"), rules}) {
      args.push_back(a);
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    std::string message = c.message;
    // Replaces every occurrence of each 3-character key, so the journal message, which holds {j}
    // twice, gets the journal path in both places.
    for (const auto& [key, path] : {std::pair{"{j}", journal}, std::pair{"{s}", src}}) {
      for (size_t at; (at = message.find(key)) != std::string::npos;) message.replace(at, 3, path);
    }
    // A collision is reported as an action error whose text starts with "the ".
    EXPECT_TRUE(Has(r.err, "Failed with error:reviewer failed: the ")) << r.err;
    EXPECT_TRUE(Has(r.err, message)) << r.err;
    // Nothing reaches standard output, not even the result.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(FilesBelow(Path("files")), before);
  }
  // The null device loses nothing by being named twice.
  RunResult r = Run({"--log-file", "/dev/null", "replicate", "--file", src, "--target-file", tgt,
                     "--rule", rules, "--journal", "/dev/null", "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FilesBelow(Path("files")), before);

  // Without --log-file the day's default log file is the one compared: named
  // as the result, it is refused and keeps its earlier lines. A run that
  // crosses midnight logs to the next day's file and may write the result.
  const auto today = [] {
    // Yields the local day as year-month-day, the day part of the default log name.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    return std::string(day);
  };
  const std::string day = today();
  // RunReviewer sets TMPDIR to home_/tmp, so the default log lives there. It is created here
  // because the log is written before the first run into this folder.
  fs::create_directories(home_ + "/tmp");
  const std::string log =
      home_ + "/tmp/reviewer-" + std::to_string(::getuid()) + "-" + day + ".log";
  std::ofstream(log) << "earlier line\n";
  // There is no --log-file, and the result path is the default log itself.
  RunResult over_log =
      Run({"replicate", "--file", src, "--target-file", tgt, "--rule", rules, log});
  if (over_log.status == 0 && today() != day) return;
  EXPECT_EQ(over_log.status, 1) << over_log.err;
  EXPECT_TRUE(Has(over_log.err, "the result file \"" + log + "\" and the log file \"" + log +
                                    "\" are the same file"))
      << over_log.err;
  // The refused run neither truncated the log nor appended to it.
  EXPECT_EQ(ReadFile(log), "earlier line\n");
}

// With standard output closed, no file takes its place: a result meant for
// it is an error, and the log file gets only log lines.
TEST_F(ReviewFilesE2E, ClosedStandardOutput) {
  const std::string src = Write("src.json", kSource);
  const std::string tgt = Write("tgt.json", kTarget);
  const std::string rules = Write("rules.txt", "match_inv()");
  const std::string log = Path("run.log");
  // close_stdout closes descriptor 1 in the child after its pipes are set up, so the reviewer
  // starts with no standard output at all.
  const RunOptions closed{.close_stdout = true};
  RunResult to_stdout = RunReviewer(
      {"--log-file", log, "replicate", "--file", src, "--target-file", tgt, "--rule", rules}, home_,
      closed);
  // Without a result path the result must go to standard output, which the run reports as closed.
  EXPECT_EQ(to_stdout.status, 1);
  EXPECT_TRUE(Has(to_stdout.err, "standard output is closed")) << to_stdout.err;
  // Progress lines still reach the log file given with --log-file.
  EXPECT_TRUE(Has(ReadFile(log), "Processing 3 reviews"));
  // No review line is in the log, so the result was not sent there in place of standard output.
  EXPECT_FALSE(Has(ReadFile(log), "inv-a"));
  RunResult to_file = RunReviewer(
      {"replicate", "--file", src, "--target-file", tgt, "--rule", rules, Path("out.json")}, home_,
      closed);
  // Once a result file is named, the closed standard output does not matter: the two changed
  // targets are written to the file.
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(Lines(ReadFile(Path("out.json"))).size(), 2u);
}

// Nesting deep enough to overflow the parser's stack is a compile error of
// the rule, in both commands.
TEST_F(ReviewFilesE2E, DeeplyNestedRulesAreInvalid) {
  const std::string src = Write("src.json", kSource);
  // Both rules nest past 256 levels. Each leading character opens one level, so with 5000
  // parentheses or 10000 negations the 257th level starts at column 257.
  const std::string rules[] = {
      std::string(5000, '(') + "match_inv()" + std::string(5000, ')'),
      std::string(10000, '!') + "match_inv()",
  };
  for (const std::string& rule : rules) {
    for (const char* command : {"replicate", "modify"}) {
      SCOPED_TRACE(command);
      RunResult r = Run({command, "--file", src, "--rule", Write("deep.txt", rule)});
      // The error echoes the whole rule, thousands of characters long, so only its start is shown
      // on failure.
      EXPECT_EQ(r.status, 1) << r.err.substr(0, 300);
      // The first 20 characters are all ( or !, which is enough to tie the message to the rule.
      EXPECT_TRUE(Has(r.err, "invalid expression 0 " + rule.substr(0, 20)));
      EXPECT_TRUE(Has(r.err, ": column 257: expression nested deeper than 256 levels"));
    }
  }
}

TEST_F(ReviewFilesE2E, LoadingFailuresAndRepairs) {
  const std::string rules = Write("rules.txt", "match_inv()");
  std::string gz;
  {
    // kSource compressed into gz. The block closes the writer, so the gzip trailer is in place
    // before gz is used.
    auto w = NewGzipWriter(NewStringWriter(&gz));
    ASSERT_TRUE(w->Write(kSource));
    ASSERT_TRUE(w->Close());
  }
  // Two reviews share the invariant d; one has status Bogus and one holds the same comment twice.
  // The test expects two validation errors for this file.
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
  // The cases cover gzip chosen by a lower-case .gz ending, plain bytes under .GZ, plain bytes
  // under .gz, CRLF endings, an empty line, unparsable JSON, a missing file, validation failures
  // and their autofix.
  const Case cases[] = {
      {.name = "gzip by name",
       .file = Write("a.json.gz", gz),
       .status = 0,
       .messages = {"Processing 3 reviews"}},
      {.name = "upper-case GZ is plain",
       .file = Write("a.GZ", kSource),
       .status = 0,
       .messages = {"Processing 3 reviews"}},
      {.name = "not gzip",
       .file = Write("b.json.gz", kSource),
       .status = 1,
       .messages = {"reviewer failed: failed to replicate review: invalid gzip format gzip: "
                    "invalid header"}},
      {.name = "CRLF and no final line feed",
       .file = Write("crlf.json",
                     "{\"invariant\":\"a\",\"id\":\"1\"}\r\n{\"invariant\":\"b\",\"id\":\"2\"}"),
       .status = 0,
       .messages = {"Processing 2 reviews"}},
      {.name = "empty line",
       .file = Write("gap.json", "{\"invariant\":\"a\",\"id\":\"1\"}\n\n"),
       .status = 1,
       .messages = {"Failed to parse review message '': "}},
      // The parser's excerpt and caret stay on the message's line.
      {.name = "broken line",
       .file = Write("broken.json", "{\"invariant\":tru}\n"),
       .status = 1,
       .messages =
           {"Failed to parse review message '{\"invariant\":tru}': Unexpected token. tru} ^\n"}},
      {.name = "missing file",
       .file = Path("none.json"),
       .status = 1,
       .messages = {"cannot open source file open "}},
      {.name = "validation",
       .file = Write("dup.json", dup),
       .status = 1,
       .messages = {"Validation error: ", "Validation error: ",
                    "Cannot validate loaded reviews, please fix data"}},
      {.name = "autofix all",
       .file = Write("dup2.json",
                     "{\"invariant\":\"d\",\"id\":\"1\"}\n"
                     "{\"invariant\":\"d\",\"comments\":[{\"text\":\"t\"},{\"text\":\"t\"}],"
                     "\"review_data\":{\"status\":\"Confirmed\"},\"id\":\"2\"}\n"),
       .extra = {"--autofix-all"},
       .status = 0,
       .messages = {"Autofix duplicate invariants..", "Fixed 1 duplicate invariants",
                    "Autofix duplicate comments..", "Autofixed 1 duplicate comments for "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"replicate", "--file", c.file, "--rule", rules};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Each message is searched from where the previous one ended. The messages must therefore
    // appear in the listed order, and the repeated validation message must appear twice.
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
    // Sized so that head, body, tail and line feed are exactly line bytes long: at limit the file
    // is one line of 33554432 bytes counting the line feed, and at limit + 1 it is one byte over.
    const std::string body(line - 1 - head.size() - tail.size(), 'x');
    const std::string file = Write("long.json", head + body + tail + "\n");
    RunResult r = Run({"replicate", "--file", file, "--rule", rules});
    // At the limit the run succeeds; one byte over, it fails with an export error.
    if (line == limit) {
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(Has(r.err, "Cannot export markup ")) << r.err.substr(0, 500);
    }
  }
}

TEST_F(ReviewFilesE2E, ExportedTokenAloneNeedsNoServer) {
  // The token is added to the child's environment, and the replicate run still succeeds with its
  // two changed targets.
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
  // RV_SOURCE_DIR is a build-time definition of the source tree, so the run reads the example
  // files in place.
  const std::string examples = std::string(RV_SOURCE_DIR) + "/examples/";
  RunResult r = Run({"replicate", "--file", examples + "triaged.json", "--target-file",
                     examples + "snapshot.json", "--rule", examples + "rules.txt", "--journal",
                     Path("journal.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 23u);
  EXPECT_TRUE(Has(r.err, "Performed 23 updates. Writing result to stdout"));
  const std::string journal = ReadFile(Path("journal.json"));
  // Counts "source_id" keys, one per journal action, searching on from one past each hit.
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
  // No --host option is given.
  RunResult r = Run({"invariants", "--project", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Expected non-empty host value")) << r.err;
  EXPECT_FALSE(Has(r.err, "Failed with error"));  // a fatal end, not an action error
}

TEST_F(ReviewFilesE2E, RulePathIsRequired) {
  // No --rule option is given.
  RunResult r = Run({"replicate", "--file", Write("src.json", kSource)});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "No path to rules is provided")) << r.err;
}

}  // namespace
}  // namespace rv::e2e
