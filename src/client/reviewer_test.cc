/*
 * Tests for the reviewer client's pure helpers and its file loading, all without a server. Rule
 * splitting and the rule-file reader are checked against bracketed joins of their output. The
 * autofix switches and the token-and-URL rule decide whether a Reviewer is connected. The
 * GetMarkupTest fixture writes review files into a temporary folder and loads them through an
 * unconnected Reviewer, so any path that needs the server fails. Its cases cover plain and gzip
 * files, the split between the command's own errors and fatal ones, pair loading order, and the
 * diff-review report.
 */
#include "client/reviewer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/gzip.h"
#include "base/scanner.h"
#include "client/requests.h"
#include "formats/proto_json.h"
#include "support/captured_log.h"
#include "support/temp_folder.h"

namespace rv::client {
namespace {

// Each piece is wrapped in brackets so empty rules and their order show in one comparable string.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "[" + x + "]";
  return s;
}

// "a;;" yields only [a] because the loop stops once the text is used up. "a;;\n" leaves "\n",
// which trims to a kept empty rule. A lone ";" never separates anything.
TEST(ReviewerRulesTest, CutsAtDoubleSemicolons) {
  const struct {
    std::string text;
    std::string rules;
  } cases[] = {
      {"a;;b", "[a][b]"},
      {"a;;", "[a]"},
      {"a;;\n", "[a][]"},
      {" a ;;\n b \n", "[a][b]"},
      {"", ""},
      {"a;;;;b", "[a][][b]"},
      {"a\r\n;;\r\nb\r\n", "[a][b]"},
      {"x &&\n  y;;\xC2\xA0z\xE3\x80\x80", "[x &&\n  y][z]"},  // pieces span lines; Unicode spaces
      {";x", "[;x]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rules = SplitRules(c.text);
    ASSERT_TRUE(rules.has_value());
    EXPECT_EQ(Join(*rules), c.rules);
  }
}

// Rules are numbered from 0 in messages, as the engine numbers them.
TEST(ReviewerRulesTest, OverlongRuleIsNamedByTheEnginesNumber) {
  // "longest" plus its ";;" is exactly Scanner::kMaxLine bytes, which passes because the check is
  // strictly greater-than. Three more bytes exceed the limit, and the rule is numbered 1 because
  // "a" was already pushed.
  const std::string longest(Scanner::kMaxLine - 2, 'x');
  ASSERT_TRUE(SplitRules("a;;" + longest + ";;b").has_value());
  auto r = SplitRules("a;;" + longest + "xxx;;b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "rule 1 is longer than 33554432 bytes");
}

TEST(ReviewerRulesTest, ReadsTheFileAndReportsReadFailures) {
  const test_support::TempFolder folder("rv-rules");
  const std::string dir = folder.str();
  const std::string path = dir + "/rules.txt";
  // The second piece has no trailing ";;" and is still kept, with the leading line feed trimmed
  // off.
  std::ofstream(path) << "match_inv();;\nunprocessed()";
  auto rules = ReadReviewerRules(path);
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(Join(*rules), "[match_inv()][unprocessed()]");
  // A missing file fails in OpenFileReader, and that error passes through RV_TRY without becoming
  // fatal.
  auto missing = ReadReviewerRules(dir + "/missing-rules.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().Is(ErrorKind::kFatal));
  // No path at all: the run cannot go on.
  auto none = ReadReviewerRules("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Kind(), ErrorKind::kFatal);
  EXPECT_EQ(none.error().Message(), "No path to rules is provided");
}

TEST(ReviewerTest, AutofixModeOfTheOptions) {
  EXPECT_EQ(MakeAutofixMode({}), AutofixMode{});
  EXPECT_EQ(MakeAutofixMode({.comments = true}), kAutofixComments);
  EXPECT_EQ(MakeAutofixMode({.invariants = true}), kAutofixInvariants);
  // Setting both single switches gives the same mode as "all".
  EXPECT_EQ(MakeAutofixMode({.invariants = true, .comments = true}), kAutofixAll);
  EXPECT_EQ(MakeAutofixMode({.all = true}), kAutofixAll);
}

TEST(ReviewerTest, ConnectedOnlyWithTokenAndUrl) {
  // An empty token or URL returns before NewCLIBase runs, so the URL is never parsed.
  EXPECT_FALSE(NewReviewer("", "http://127.0.0.1:1")->Connected());
  // A token exported in the environment must not make a local run need a server.
  EXPECT_FALSE(NewReviewer("tok", "")->Connected());
  auto connected = NewReviewer("tok", "http://127.0.0.1:8080/some/path");
  ASSERT_TRUE(connected.has_value());
  EXPECT_TRUE(connected->Connected());
  // RequestUrl("", nullptr) drops the path, leaving scheme, host and port.
  EXPECT_EQ(connected->ServerUrlText(), "http://127.0.0.1:8080");
  // Only with both a token and a URL does a malformed URL become the returned error.
  EXPECT_FALSE(NewReviewer("tok", "http://[::1").has_value());
}

class GetMarkupTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string Gzip(const std::string& text) {
    std::string out;
    // Close finishes the gzip stream, and without it the trailer would be missing.
    auto w = NewGzipWriter(NewStringWriter(&out));
    EXPECT_TRUE(w->Write(text));
    EXPECT_TRUE(w->Close());
    return out;
  }
  Result<std::optional<engine::ReviewList>> Load(const std::string& file,
                                                 const std::string& project = "") {
    return reviewer_.GetMarkup(Context::Background(), AutofixMode{}, project, "master", file);
  }
  std::string Invariants(const engine::ReviewList& list) {
    std::string s;
    for (const auto& r : list) s += "[" + r->invariant() + "]";
    return s;
  }

  // folder_ must be declared before dir_, because members are initialised in declaration order and
  // dir_ reads folder_.
  test_support::TempFolder folder_{"rv-markup"};
  const std::string dir_ = folder_.str();
  // This Reviewer is not connected, so any load that reaches the server fails with "No server URL
  // provided".
  Reviewer reviewer_ = *NewReviewer("", "");
};

TEST_F(GetMarkupTest, ReadsPlainAndGzipFilesByName) {
  // The ids are a JSON string and a JSON number, both accepted. The lines end in CRLF, and the
  // plain file has no final line feed.
  const std::string lines = "{\"invariant\":\"a\",\"id\":\"1\"}\r\n{\"invariant\":\"b\",\"id\":2}";
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"plain.json", lines},
      {"packed.json.gz", Gzip(lines + "\n")},
      {"upper.GZ", lines + "\n"},  // only ".gz" asks for gzip
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = Load(Write(c.name, c.bytes));
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    ASSERT_TRUE(list->has_value());
    EXPECT_EQ(Invariants(**list), "[a][b]");
    EXPECT_EQ((**list)[1]->id(), 2u);
  }
}

TEST_F(GetMarkupTest, ReturnsOpenAndGzipFailures) {
  auto missing = Load(dir_ + "/no-such-file.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("cannot open source file open "))
      << missing.error().Message();
  // Plain text under a ".gz" name fails at the gzip header.
  auto fake = Load(Write("fake.json.gz", "{\"invariant\":\"a\"}\n"));
  ASSERT_FALSE(fake.has_value());
  EXPECT_EQ(fake.error().Message(), "invalid gzip format gzip: invalid header");
  // Both are the command's errors, not fatal ones.
  EXPECT_FALSE(missing.error().Is(ErrorKind::kFatal));
  EXPECT_FALSE(fake.error().Is(ErrorKind::kFatal));
}

// What the run cannot go on after is a fatal error with the message the
// fatal line shows; nothing is logged in its place.
TEST_F(GetMarkupTest, FailuresThatEndTheRunAreFatal) {
  std::string cut = Gzip("{\"invariant\":\"a\",\"id\":\"1\"}\n");
  // Dropping the last 8 bytes removes the gzip trailer, so the read stops with "unexpected EOF"
  // and LoadParsedLines reports it as read_error.
  cut.resize(cut.size() - 8);
  const struct {
    const char* name;
    std::string file;
    std::string project;
    std::string message;
  } cases[] = {
      {"first line that does not parse",
       Write("bad.json", "{\"invariant\":\"a\",\"id\":\"1\"}\n[1]\nnot json\n"), "",
       "Failed to parse review message '[1]': : Root element must be a message."},
      {"gzip stream cut short", Write("cut.json.gz", cut), "",
       "Cannot export markup gzip: unexpected EOF"},
      {"list that does not validate",
       Write("dup.json",
             "{\"invariant\":\"d\",\"id\":\"1\"}\n{\"invariant\":\"d\",\"id\":\"2\"}\n"),
       "", "Cannot validate loaded reviews, please fix data"},
      {"project without a server", "", "some-project", "No server URL provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = Load(c.file, c.project);
    ASSERT_FALSE(list.has_value());
    // The server case is wrapped in "cannot get review from server", so the fatal error is
    // searched for inside the chain.
    const Error* fatal = list.error().Find(ErrorKind::kFatal);
    ASSERT_NE(fatal, nullptr) << list.error().Message();
    EXPECT_EQ(fatal->Message(), c.message);
  }
}

// With no file and no project, GetMarkup succeeds with an empty optional.
TEST_F(GetMarkupTest, NeitherFileNorProjectGivesNoList) {
  auto list = Load("");
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(list->has_value());
}

TEST_F(GetMarkupTest, FileWinsOverProject) {
  // Not connected: asking the server would be fatal.
  auto list = Load(Write("one.json", "{\"invariant\":\"x\",\"id\":\"1\"}\n"), "some-project");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Invariants(**list), "[x]");
}

// Both lists load as one by one, whichever file is read first: the
// source's failure wins, then the target's, and the lines the repairs and
// validation log come source first.
TEST_F(GetMarkupTest, PairLoadsAsOneByOne) {
  const std::string good = Write("good.json", "{\"invariant\":\"g\",\"id\":\"1\"}\n");
  const std::string other = Write("other.json", "{\"invariant\":\"o\",\"id\":\"1\"}\n");
  const std::string bad = Write("bad.json", "not json\n");
  // A review with an empty invariant fails validation.
  const std::string invalid = Write("invalid.json", "{\"invariant\":\"\",\"id\":\"1\"}\n");
  const std::string missing = dir_ + "/missing.json";
  // An empty target reads no file, so the second list stays empty.
  const std::string none;
  const struct {
    const char* name;
    const std::string& source;
    const std::string& target;
    std::string error;  // its start; empty: both load
  } cases[] = {
      {"both load", good, other, ""},
      {"no target", good, none, ""},
      {"source fails to parse, target missing", bad, missing, "Failed to parse review message"},
      {"source missing, target fails to parse", missing, bad, "cannot open source file open"},
      {"source invalid, target missing", invalid, missing,
       "Cannot validate loaded reviews, please fix data"},
      {"target missing", good, missing, "cannot open source file open " + missing},
      {"target invalid", good, invalid, "Cannot validate loaded reviews, please fix data"},
  };
  // MarkupPlace holds references, so project must outlive the GetMarkupPair call.
  const std::string project;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log;
    // kAutofixComments makes each list log "No duplicate comments in <label>", which the check
    // below uses to order the source before the target.
    auto pair = reviewer_.GetMarkupPair(Context::Background(), kAutofixComments,
                                        {project, project, c.source}, {project, project, c.target});
    if (c.error.empty()) {
      ASSERT_TRUE(pair.has_value()) << pair.error().Message();
      EXPECT_EQ(Invariants(*(*pair)[0]), "[g]");
      const std::string text = log.Text();
      const size_t first = text.find("No duplicate comments in " + good);
      ASSERT_NE(first, std::string::npos) << text;
      ASSERT_EQ((*pair)[1].has_value(), !c.target.empty());
      if (!c.target.empty()) {
        EXPECT_EQ(Invariants(*(*pair)[1]), "[o]");
        EXPECT_GT(text.find("No duplicate comments in " + other), first);
      }
      continue;
    }
    ASSERT_FALSE(pair.has_value());
    EXPECT_TRUE(pair.error().Message().starts_with(c.error)) << pair.error().Message();
  }
}

// diff-review's report file in each JSON form, plain or compressed, is the
// reflection writer's text of the report it holds, and holds the pairs the
// rule makes: v1 review i pairs with v2 review i by file for i not a
// multiple of 3, the v2 reviews of other files stand alone. The lists are
// long enough to be encoded on several threads.
TEST_F(GetMarkupTest, DiffReviewReportIsTheReflectionWritersText) {
  std::string v1, v2;
  // Of the 1500 indices, the 1000 that are not multiples of 3 share file fN and pair up. The 500
  // multiples leave 500 v1 reviews and 500 v2 reviews under gN unmatched.
  for (int i = 0; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    v1 += "{\"invariant\":\"a" + n +
          "\",\"review_data\":{\"status\":\"Confirmed\"},\"locations\":[{\"file\":\"f" + n +
          "\",\"details\":\"\\\"путь\\\"\\t\\\\ \\u0001 \\u2028 <" + n + ">\"}],\"id\":\"" + n +
          "\"}\n";
    const std::string file = i % 3 ? "f" + n : "g" + n;
    // The v2 ids start at 100000 so they never collide with v1 ids.
    v2 += "{\"invariant\":\"b" + n + "\",\"locations\":[{\"file\":\"" + file + "\"}],\"id\":\"" +
          std::to_string(100000 + i) + "\"}\n";
  }
  DiffReviewRequest request;
  request.source_file = Write("v1.json", v1);
  request.target_file = Write("v2.json", v2);
  request.rules = {"match_loc(file)"};
  const struct {
    const char* format;
    int indent;
  } forms[] = {{"json", 0}, {"jsonf", 4}, {"", 4}};
  for (const auto& form : forms) {
    for (const char* name : {"diff.json", "diff.json.gz"}) {
      SCOPED_TRACE(std::string(form.format) + " " + name);
      request.report_format = form.format;
      request.out = dir_ + "/" + name;
      test_support::CapturedLog log;
      ASSERT_TRUE(reviewer_.DiffReview(Context::Background(), request));
      EXPECT_TRUE(log.Text().ends_with("Writing result to " + request.out + "\n")) << log.Text();
      std::string text = *ReadAll(**OpenFileReader(request.out));
      if (std::string_view(name).ends_with(".gz")) {
        // A ".gz" report is decompressed before comparison.
        text = *ReadAll(**OpenGzipReader(NewMemoryReader(text)));
      }
      proto::ReviewDiffReport report;
      ASSERT_TRUE(formats::MessageFromJson(text, &report));
      // Parsing and re-encoding must give back the same bytes, so the file is exactly the writer's
      // text.
      EXPECT_EQ(text, *formats::MessageToJson(report, {.indent = form.indent}));
      ASSERT_EQ(report.matched_size(), 1000);
      for (const auto& pair : report.matched()) {
        // substr(1) drops the "a"/"b" prefix, so paired reviews carry the same index.
        EXPECT_EQ(pair.v1().invariant().substr(1), pair.v2().invariant().substr(1));
        EXPECT_EQ(pair.v1().locations(0).file(), pair.v2().locations(0).file());
      }
      EXPECT_EQ(report.only_v1_size(), 500);
      EXPECT_EQ(report.only_v2_size(), 500);
    }
  }
}

}  // namespace
}  // namespace rv::client
