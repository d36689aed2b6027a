// How a review command ends when the run cannot go on: one line at the fatal
// level, the same on standard error and in the log file, as the last thing
// either holds; exit status 1; no final error line and no after hook (the
// server is not logged out of).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <optional>

#include "base/gzip.h"
#include "e2e/run_binary.h"
#include "support/fake_server.h"

namespace rv::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::FakeServer;
using test_support::FakeSnapshot;
using test_support::Fault;

// One review line, used as a source file, as server markup and, repeated, to build larger inputs.
constexpr const char* kReview = "{\"invariant\":\"inv-a\",\"id\":\"1\"}\n";
// Password of the fake server's "admin" user, passed with --password in server cases.
constexpr const char* kPassword = "s3cret-pass";

// The fatal line's message when the text ends with "<time>\tfatal\t<message>\n".
std::optional<std::string> FatalMessage(const std::string& text) {
  std::string message;
  // The pattern anchors at the end of the text, so a fatal line followed by anything else, even a
  // final line without its line feed, gives nullopt; the time needs milliseconds and either Z or a
  // four-digit offset.
  if (!RE2::PartialMatch(
          text,
          R"((?:^|\n)\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(?:Z|[+-]\d{4})\tfatal\t([^\n]*)\n$)",
          &message)) {
    return std::nullopt;
  }
  return message;
}

// The last line of a text, without its line feed.
std::string LastLine(std::string_view text) {
  // At most one final line feed is dropped: "a\nb\n" gives "b", and a text with no line feed is
  // returned whole.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const size_t feed = text.rfind('\n');
  return std::string(feed == std::string_view::npos ? text : text.substr(feed + 1));
}

std::string Gzip(std::string_view text) {
  std::string out;
  auto w = NewGzipWriter(NewStringWriter(&out));
  EXPECT_TRUE(w->Write(text));
  // Close must succeed to finish the stream; LocalRuns then cuts its tail off on purpose.
  EXPECT_TRUE(w->Close());
  return out;
}

std::string Replaced(std::string text, std::string_view key, const std::string& value) {
  // Every occurrence of key is replaced, searching again from the start after each replacement.
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// Project "Core" (p1) with branch "master" (b1) and one snapshot s1
// ("nightly-1") that sees inv-a; the branch's markup is one review of inv-a.
class FatalEndE2E : public ::testing::Test {
 protected:
  struct Case {
    const char* name;
    // When false, the server still runs but the reviewer is given no address for it.
    bool with_server;  // --host and --password of the fake server before the command
    std::vector<std::string> args;
    // Applied to the server for this case only.
    std::optional<std::pair<std::string, std::string>> fault_at;  // method, path pattern
    std::optional<std::string> markup;                            // of the branch
    // The fatal line's message; "{dir}" stands for the case's folder, "{url}"
    // for the server's URL.
    std::string message;
    // Lines logged before it, in this order.
    std::vector<std::string> before = {};
    // Texts standard error must not hold.
    std::vector<std::string> absent = {};
  };

  // Every case gets its own server, so an injected fault or replaced markup never carries over to
  // the next case.
  static std::unique_ptr<FakeServer> NewServer() {
    auto s = std::make_unique<FakeServer>();
    s->AddUser("admin", kPassword);
    s->AddProject("p1", "Core").AddBranch("p1", "b1", "master");
    s->AddSnapshot("b1", FakeSnapshot{.id = "s1", .name = "nightly-1"});
    formats::Marker marker;
    marker.id = "m1";
    marker.invariant = "inv-a";
    s->AddMarker("s1", marker);
    s->SetMarkup("b1", kReview);
    return s;
  }

  // Starts the server, runs the reviewer in a fresh folder with the case's args, then checks
  // status 1, the same final fatal line on standard error and in the log, empty standard output
  // and the order of the earlier lines.
  void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.Fresh();
    std::unique_ptr<FakeServer> server = NewServer();
    if (c.fault_at) {
      // Requests matching the method and path pattern get status 500 with this body; the expected
      // messages quote both.
      server->Inject(c.fault_at->first, c.fault_at->second,
                     Fault{.status = 500, .body = "{\"status\":\"boom\"}"});
    }
    // A case's markup replaces the single review NewServer set for branch b1.
    if (c.markup) server->SetMarkup("b1", *c.markup);
    server->Start();
    std::vector<std::string> args;
    // Server options go before the subcommand, as global options.
    if (c.with_server) args = {"--host", server->Url(), "--password", kPassword};
    for (const std::string& a : c.args) args.push_back(Replaced(a, "{dir}", dir));
    RunResult r = RunReviewer(args, dir);
    // Without a server, "{url}" becomes empty.
    const std::string message =
        Replaced(Replaced(c.message, "{dir}", dir), "{url}", c.with_server ? server->Url() : "");

    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(FatalMessage(r.err), message) << r.err;
    EXPECT_EQ(FatalMessage(r.log), message) << r.log;
    // One entry, written to both outputs.
    EXPECT_EQ(LastLine(r.err), LastLine(r.log));
    // A fatal end prints no final error line, unlike the refusals in diff_review_e2e_test.cc.
    EXPECT_FALSE(Has(r.err, "Failed with error")) << r.err;
    EXPECT_EQ(r.out, "");
    size_t at = 0;
    // Each expected line is searched from the end of the one before, so they must appear in the
    // listed order.
    for (const std::string& b : c.before) {
      at = r.err.find(b, at);
      ASSERT_NE(at, std::string::npos) << b << "\n" << r.err;
      at += b.size();
    }
    for (const std::string& a : c.absent) EXPECT_FALSE(Has(r.err, a)) << a << "\n" << r.err;
    // The server checks run only when the reviewer was given its address.
    if (c.with_server) {
      // The after hook did not run: the session's token is still valid.
      EXPECT_TRUE(server->Only("POST", "/api/logout").empty());
      ASSERT_FALSE(server->Tokens().empty());
      EXPECT_TRUE(server->TokenValid(server->Tokens().back()));
    }
  }

  std::string Write(const std::string& name, std::string_view bytes) {
    return dir_.Write(name, bytes);
  }

  TestDir dir_;
};

TEST_F(FatalEndE2E, LocalRuns) {
  const std::string rules = Write("rules.txt", "match_inv()");
  const std::string source = Write("src.json", kReview);
  const std::string report_dir = dir_.str() + "/report";
  // A folder named r.html stands where the HTML report of r.json would be written.
  std::filesystem::create_directories(report_dir + "/r.html");
  // Three reviews are compressed and the last 12 bytes dropped.
  std::string cut = Gzip(std::string(kReview) + kReview + kReview);
  cut.resize(cut.size() - 12);  // the header is whole, the stream is not
  // Two reviews of one invariant "d", one with status "Bogus"; loading them must fail validation.
  const std::string duplicates =
      "{\"invariant\":\"d\",\"review_data\":{\"status\":\"Bogus\"},\"id\":\"1\"}\n"
      "{\"invariant\":\"d\",\"id\":\"2\"}\n";
  // Copies of kReview are added until the text exceeds 8 << 20 = 8388608 bytes, so each copy spans
  // more than one block.
  std::string over_a_block;
  while (over_a_block.size() <= (8 << 20)) over_a_block += kReview;
  const Case cases[] = {
      {.name = "no rule file",
       .with_server = false,
       .args = {"replicate", "--file", source},
       .message = "No path to rules is provided"},
      {.name = "first line that does not parse",
       .with_server = false,
       .args = {"modify", "--file",
                Write("bad.json", std::string(kReview) + "{\"invariant\":tru}\nnot json\n"),
                "--rule", rules},
       .message = "Failed to parse review message '{\"invariant\":tru}': Unexpected token. tru} ^",
       .absent = {"not json"}},
      // The file is read a block of 8 MiB at a time: the first line that
      // does not parse is in the second block, and the third fails too.
      {.name = "first line that does not parse, in a later block",
       .with_server = false,
       .args = {"modify", "--file",
                Write("blocks.json", over_a_block + "{\"invariant\":tru}\n" + over_a_block +
                                         "not json\n" + over_a_block),
                "--rule", rules},
       .message = "Failed to parse review message '{\"invariant\":tru}': Unexpected token. tru} ^",
       .absent = {"not json"}},
      {.name = "target file line that does not parse",
       .with_server = false,
       .args = {"replicate", "--file", source, "--target-file", Write("tgt.json", "[1]\n"),
                "--rule", rules},
       .message = "Failed to parse review message '[1]': : Root element must be a message."},
      {.name = "gzip stream cut short",
       .with_server = false,
       .args = {"replicate", "--file", Write("cut.json.gz", cut), "--rule", rules},
       .message = "Cannot export markup gzip: unexpected EOF"},
      {.name = "validation",
       .with_server = false,
       .args = {"replicate", "--file", Write("dup.json", duplicates), "--rule", rules},
       .message = "Cannot validate loaded reviews, please fix data",
       .before = {"\terror\tValidation error: "}},
      {.name = "project without a server",
       .with_server = false,
       .args = {"replicate", "--project", "Core", "--rule", rules},
       .message = "No server URL provided"},
      {.name = "target project without a server",
       .with_server = false,
       .args = {"replicate", "--file", source, "--target-project", "Core", "--rule", rules},
       .message = "No server URL provided"},
      {.name = "journal in a missing folder",
       .with_server = false,
       .args = {"replicate", "--file", source, "--rule", rules, "--process-all", "--journal",
                "{dir}/no/such/j.json", "{dir}/out.json"},
       .message = "Cannot write journal open {dir}/no/such/j.json: No such file or directory",
       // Refused before the work, not after it.
       .absent = {"Processing "}},
      {.name = "invariants without a host",
       .with_server = false,
       .args = {"invariants", "--project", "Core"},
       .message = "Expected non-empty host value"},
      {.name = "HTML report without a result file",
       .with_server = false,
       .args = {"replicate", "--file", source, "--rule", rules, "--html"},
       .message = "Cannot generate HTML report no output file name specified"},
      {.name = "HTML report over a folder",
       .with_server = false,
       .args = {"replicate", "--file", source, "--rule", rules, "--html", report_dir + "/r.json"},
       .message = "Cannot generate HTML report cannot create file " + report_dir +
                  "/r.html : open " + report_dir + "/r.html: Is a directory",
       .absent = {"Processing "}},
      {.name = "render of the export without a server",
       .with_server = false,
       .args = {"render", "--project", "Core"},
       .message = "No server URL provided"},
  };
  // Each case is run and checked on its own by Check.
  for (const Case& c : cases) Check(c);
}

TEST_F(FatalEndE2E, ServerRuns) {
  const std::string rules = Write("rules.txt", "match_inv()");
  const Case cases[] = {
      {.name = "markup export",
       .with_server = true,
       .args = {"modify", "--project", "Core", "--rule", rules},
       .fault_at = {{"POST", "/api/public/markup/export"}},
       .message = "Cannot export markup request {url}/api/public/markup/export failed with "
                  "status 500 Internal Server Error, body {\"status\":\"boom\"}"},
      {.name = "markup export line that does not parse",
       .with_server = true,
       .args = {"modify", "--project", "Core", "--rule", rules},
       .markup = std::string(kReview) + "not json\n",
       .message = "Cannot validate loaded reviews, please fix data",
       .before = {"\terror\tFailed to parse review message 'not json': ",
                  "\terror\tValidation error: "}},
      // Every line of the export that does not parse is logged, and the
      // lines after it are read.
      {.name = "markup export lines that do not parse",
       .with_server = true,
       .args = {"modify", "--project", "Core", "--rule", rules},
       .markup = "not json\n" + std::string(kReview) + "[2]\n",
       .message = "Cannot validate loaded reviews, please fix data",
       .before = {"\terror\tFailed to parse review message 'not json': ",
                  "\terror\tFailed to parse review message '[2]': ",
                  "\terror\tValidation error: "}},
      {.name = "project listing",
       .with_server = true,
       .args = {"modify", "--project", "Core", "--rule", rules},
       .fault_at = {{"GET", "/api/fullprojects"}},
       .message = "Cannot get snapshot information: cannot get projects request "
                  "{url}/api/fullprojects failed with status 500 Internal Server Error "
                  "{\"status\":\"boom\"}"},
      {.name = "markers",
       .with_server = true,
       .args = {"replicate", "--project", "Core", "--rule", rules},
       .fault_at = {{"GET", "/api/projects/.*/markers"}},
       .message = "Failed to process request request "
                  "{url}/api/projects/p1/branch/b1/snapshots/s1/markers failed with status 500 "
                  "Internal Server Error {\"status\":\"boom\"}"},
      {.name = "markers of the invariants listing",
       .with_server = true,
       .args = {"invariants", "--project", "Core"},
       .fault_at = {{"GET", "/api/projects/.*/markers"}},
       .message = "Failed to process request request "
                  "{url}/api/projects/p1/branch/b1/snapshots/s1/markers failed with status 500 "
                  "Internal Server Error {\"status\":\"boom\"}"},
      {.name = "source snapshot",
       .with_server = true,
       .args = {"modify", "--project", "Core", "--source-snapshot", "nope", "--rule", rules},
       .message = "Source snapshot is not found or empty"},
      {.name = "target snapshot",
       .with_server = true,
       .args = {"replicate", "--project", "Core", "--source-snapshot", "nightly-1",
                "--target-snapshot", "nope", "--rule", rules},
       .message = "Target snapshot is not found or empty"},
      {.name = "links",
       .with_server = true,
       .args = {"replicate", "--project", "Core", "--rule", rules},
       .fault_at = {{"POST", "/api/generatelink"}},
       .message = "Cannot generate hrefs: request {url}/api/generatelink failed with status "
                  "500 Internal Server Error {\"status\":\"boom\"}"},
      {.name = "project listing of render",
       .with_server = true,
       .args = {"render", "--project", "Core"},
       .fault_at = {{"GET", "/api/fullprojects"}},
       .message = "Cannot get snapshot information: cannot get projects request "
                  "{url}/api/fullprojects failed with status 500 Internal Server Error "
                  "{\"status\":\"boom\"}"},
      {.name = "markers of render",
       .with_server = true,
       .args = {"render", "--project", "Core"},
       .fault_at = {{"GET", "/api/projects/.*/markers"}},
       .message = "Failed to process request request "
                  "{url}/api/projects/p1/branch/b1/snapshots/s1/markers failed with status 500 "
                  "Internal Server Error {\"status\":\"boom\"}"},
      {.name = "links of render",
       .with_server = true,
       .args = {"render", "--project", "Core"},
       .fault_at = {{"POST", "/api/generatelink"}},
       .message = "Cannot generate hrefs: request {url}/api/generatelink failed with status "
                  "500 Internal Server Error {\"status\":\"boom\"}"},
  };
  // Each case starts a new server through Check.
  for (const Case& c : cases) Check(c);
}

}  // namespace
}  // namespace rv::e2e
