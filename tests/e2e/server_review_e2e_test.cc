// replicate, modify and invariants against the fake history server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "e2e/run_binary.h"
#include "support/fake_server.h"

namespace rv::e2e {
namespace {

using test_support::FakeServer;
using test_support::FakeSnapshot;
using test_support::JsonEqualInOrder;
using test_support::NamedText;
using test_support::NoSecrets;

// Counts line feeds only, so a text whose last line has no line feed counts one short; for example
// "a\nb\n" gives 2. The tests use it to count JSON lines on standard output, one line per review.
size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Sets only id and invariant and leaves every other marker field at its default, which is enough
// for matching by invariant.
formats::Marker MarkerOf(std::string id, std::string invariant) {
  formats::Marker m;
  m.id = std::move(id);
  m.invariant = std::move(invariant);
  return m;
}

// This is the exact export request body the tool is expected to send. Key order matters because
// JsonEqualInOrder compares in order. The source array carries the project and branch as the
// caller names them, so a project name and a project id give different bodies.
std::string ExportBody(const std::string& project, const std::string& branch) {
  return R"({"source":[")" + project + R"(",")" + branch +
         R"("],"source_id":"","skip_comments":false,"skip_review":false,"format":"json",)"
         R"("compressed":false,"export_all":true,"review_list":false,"include_artifacts":false})";
}

// One project "Core" (id p1) with branch "master" (b1) holding two snapshots:
// s1 ("nightly-1") sees inv-a and inv-b, s2 ("Nightly-2") sees inv-a and
// inv-x. Another project's branch holds s3 with a name like s1's.
class ServerReviewE2E : public ::testing::Test {
 protected:
  // Markup belongs to a branch, so s1 and s2 export the same three reviews. Which of those reviews
  // a snapshot sees depends only on that snapshot's markers.
  void SetUp() override {
    server_.AddUser("admin", "s3cret-pass");
    server_.AddProject("p1", "Core").AddBranch("p1", "b1", "master");
    server_.AddSnapshot("b1", FakeSnapshot{.id = "s1", .name = "nightly-1"});
    server_.AddSnapshot("b1", FakeSnapshot{.id = "s2", .name = "Nightly-2"});
    server_.AddProject("p9", "Other").AddBranch("p9", "b9", "master");
    server_.AddSnapshot("b9", FakeSnapshot{.id = "s3", .name = "other-nightly"});
    server_.AddMarker("s1", MarkerOf("m1", "inv-a"));
    server_.AddMarker("s1", MarkerOf("m2", "inv-b"));
    server_.AddMarker("s2", MarkerOf("m3", "inv-a"));
    server_.AddMarker("s2", MarkerOf("m4", "inv-x"));
    // One review object per line: inv-a and inv-b are Confirmed, and inv-x is Undecided with the
    // extra severity and action fields.
    server_.SetMarkup(
        "b1",
        "{\"invariant\":\"inv-a\",\"review_data\":{\"status\":\"Confirmed\"},"
        "\"id\":\"1\"}\n"
        "{\"invariant\":\"inv-b\",\"review_data\":{\"status\":\"Confirmed\"},"
        "\"id\":\"2\"}\n"
        "{\"invariant\":\"inv-x\",\"review_data\":{\"status\":\"Undecided\",\"severity\":"
        "\"Unspecified\",\"action\":\"Undecided\"},\"id\":\"3\"}\n");
    server_.Start();
    // Each test gets a fresh home directory, so no state from an earlier test reaches the tool.
    home_ = dir_.Fresh();
  }

  // Each run gets "/ui/path" appended to the host, so the link requests can show that the tool
  // sends the bare server URL. It uses EXPECT rather than ASSERT so the result still returns to
  // the test even when a secret leaks. Any server secret in stdout, stderr or the log fails the
  // test.
  RunResult Run(std::vector<std::string> args) {
    std::vector<std::string> all = {"--host", server_.Url() + "/ui/path", "--password",
                                    "s3cret-pass"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = RunReviewer(all, home_);
    const std::vector<std::string> secrets = server_.Secrets();
    const NamedText texts[] = {{"stdout", r.out}, {"stderr", r.err}, {"log", r.log}};
    EXPECT_TRUE(NoSecrets(texts, secrets));
    return r;
  }
  // Each call writes the same file name, so the rules of an earlier call in the same test are
  // overwritten.
  std::string Rules(const std::string& text) { return dir_.Write("rules.txt", text); }

  FakeServer server_;
  TestDir dir_;
  std::string home_;
};

// "NIGHTLY-1" and "S2" differ in case from the name "nightly-1" and the id "s2". The run is still
// expected to find both, by name and by id.
TEST_F(ServerReviewE2E, ReplicateBetweenSnapshotsOfABranch) {
  const std::string journal = dir_.str() + "/journal.json";
  RunResult r = Run({"replicate", "--project", "Core", "--target-project", "p1",
                     "--source-snapshot", "NIGHTLY-1", "--target-snapshot", "S2", "--rule",
                     Rules("match_inv()"), "--journal", journal});
  ASSERT_EQ(r.status, 0) << r.err;
  // Both sides come from the export, asked exactly once each.
  const auto exports = server_.Only("POST", "/api/public/markup/export");
  ASSERT_EQ(exports.size(), 2u);
  // The source side was given as project "Core" and the target side as "p1", and each export body
  // echoes its side as it was given.
  EXPECT_TRUE(JsonEqualInOrder(exports[0].body, ExportBody("Core", "master")));
  EXPECT_TRUE(JsonEqualInOrder(exports[1].body, ExportBody("p1", "master")));
  // The project listing is fetched once and shared by both sides.
  EXPECT_EQ(server_.Only("GET", "/api/fullprojects").size(), 1u);
  // The markers of every listed snapshot once; the other project's not.
  EXPECT_EQ(server_.Only("GET", "/api/projects/p1/branch/b1/snapshots/s1/markers").size(), 1u);
  EXPECT_EQ(server_.Only("GET", "/api/projects/p1/branch/b1/snapshots/s2/markers").size(), 1u);
  EXPECT_TRUE(server_.Only("GET", "/api/projects/p9/branch/b9/snapshots/s3/markers").empty());
  // Links per listed snapshot, with the server URL as the user reaches it.
  const auto links = server_.Only("POST", "/api/generatelink");
  ASSERT_EQ(links.size(), 2u);
  for (const auto& l : links) {
    EXPECT_TRUE(Has(l.body, "\"url\":\"" + server_.Url() + "\"")) << l.body;
    EXPECT_FALSE(Has(l.body, "/ui/path"));
  }
  // Sources seen in s1 (inv-a, inv-b) onto targets seen in s2 (inv-a, inv-x):
  // only inv-a is in both.
  EXPECT_EQ(LineCount(r.out), 1u) << r.out;
  EXPECT_TRUE(Has(r.out, "\"invariant\":\"inv-a\""));
  EXPECT_TRUE(Has(r.err, "Requesting snapshot information from server"));
  EXPECT_TRUE(Has(r.err, "Creating snapshot filters"));
  // The journal names the snapshots each side's warning is seen in.
  const std::string j = ReadFile(journal);
  // The journal is pretty-printed, and these checks depend on its eight-space indent and line
  // breaks.
  EXPECT_TRUE(Has(j, "\"affected_source_snapshots\": {\n        \"inv-a\"")) << j;
  EXPECT_TRUE(Has(j, "\"affected_target_snapshots\": {\n        \"inv-a\"")) << j;
  EXPECT_TRUE(Has(j, "\"id\": \"s1\"") && Has(j, "\"id\": \"s2\"")) << j;
  // Logged out at the end.
  EXPECT_EQ(server_.Order().back(), "POST /api/logout");
}

TEST_F(ServerReviewE2E, SnapshotSelectionsMustFindSomething) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"replicate with the source only",
       {"replicate", "--source-snapshot", "s1"},
       "Target snapshot is not found or empty"},
      {"unknown source",
       {"replicate", "--source-snapshot", "nope", "--target-snapshot", "s2"},
       "Source snapshot is not found or empty"},
  };
  // Each case ends with status 1, empty stdout and its message naming the side whose snapshot
  // selection matched nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Both cases get the same project and rule; only the snapshot options differ.
    for (const char* a : {"--project", "Core", "--rule"}) args.push_back(a);
    args.push_back(Rules("match_inv()"));
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // modify has no target side to check.
  RunResult m = Run({"modify", "--project", "Core", "--source-snapshot", "s1", "--rule",
                     Rules("unprocessed() && set_status_if(match_source_re(warnclass, \".*\"), "
                           "status(Confirmed))")});
  EXPECT_EQ(m.status, 0) << m.err;
}

TEST_F(ServerReviewE2E, FileWinsOverProjectAndBadExportLinesAreRejected) {
  const std::string file = dir_.Write("src.json", "{\"invariant\":\"inv-a\",\"id\":\"1\"}\n");
  // With --file the reviews come from the file, and "--project Core" does not lead to any export
  // request.
  RunResult r =
      Run({"replicate", "--file", file, "--project", "Core", "--rule", Rules("match_inv()")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(server_.Only("POST", "/api/public/markup/export").empty());

  // The first line ends in CR LF. The expected error quotes only the second line, so the first
  // line must still parse with its carriage return.
  server_.SetMarkup("b1", "{\"invariant\":\"inv-a\",\"id\":\"1\"}\r\nnot json\n");
  r = Run({"modify", "--project", "Core", "--rule", Rules("match_inv()")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Failed to parse review message 'not json'")) << r.err;
  EXPECT_TRUE(Has(r.err, "Validation error: "));
  EXPECT_TRUE(Has(r.err, "Cannot validate loaded reviews, please fix data"));
}

// The export arrives in many pieces and is split into lines as it comes:
// 20,000 reviews (several MB) load whole; a line over the limit ends the run
// after the whole reply, with the lines before it dealt with first.
TEST_F(ServerReviewE2E, ExportIsSplitAsItArrives) {
  // Each review is about 280 bytes, so 20,000 of them make an export of over 5 MB.
  std::string markup;
  for (int i = 1; i <= 20000; ++i) {
    markup += "{\"invariant\":\"inv-" + std::to_string(i) +
              "\",\"review_data\":{\"status\":\"Confirmed\"},\"locations\":[{\"details\":\"" +
              std::string(200, 'd') + "\"}],\"id\":\"" + std::to_string(i) + "\"}\n";
  }
  server_.SetMarkup("b1", markup);
  RunResult r = Run({"modify", "--project", "Core", "--rule", Rules("unprocessed()")});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  // The count in the progress line shows that no review was lost where the reply's pieces meet.
  EXPECT_TRUE(Has(r.err, "Processing 20000 reviews with 1 rules")) << r.err.substr(0, 2000);

  // The invariant value alone is 33,554,432 bytes, which is 32 MiB.
  const std::string long_line = "{\"invariant\":\"" + std::string(33554432, 'x') + "\"}\n";
  // The bad line comes first, the long line second, and a valid review last.
  server_.SetMarkup("b1", "not json\n" + long_line + "{\"invariant\":\"inv-z\",\"id\":\"9\"}\n");
  r = Run({"modify", "--project", "Core", "--rule", Rules("unprocessed()")});
  EXPECT_EQ(r.status, 1);
  // The parse error of the earlier line must be reported before the too-long message, so lines are
  // handled in arrival order.
  const size_t bad = r.err.find("Failed to parse review message 'not json'");
  EXPECT_NE(bad, std::string::npos) << r.err.substr(0, 2000);
  EXPECT_GT(r.err.find("Cannot export markup token too long"), bad) << r.err.substr(0, 2000);
}

// Each case starts its own server with a single request failing with status 500. RunReviewer is
// called directly, so there is no secrets check and no "/ui/path" suffix.
TEST_F(ServerReviewE2E, ServerFailuresEndTheRun) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {.name = "export",
       .method = "POST",
       .path = "/api/public/markup/export",
       .args = {"modify", "--project", "Core"},
       .message = "Cannot export markup "},
      {.name = "project listing",
       .method = "GET",
       .path = "/api/fullprojects",
       .args = {"modify", "--project", "Core"},
       .message = "Cannot get snapshot information: cannot get projects "},
      {.name = "markers",
       .method = "GET",
       .path = "/api/projects/.*/markers",
       .args = {"modify", "--project", "Core"},
       .message = "Failed to process request "},
      {.name = "links",
       .method = "POST",
       .path = "/api/generatelink",
       .args = {"replicate", "--project", "Core"},
       .message = "Cannot generate hrefs: "},
      {.name = "invariants listing",
       .method = "GET",
       .path = "/api/fullprojects",
       .args = {"invariants", "--project", "Core"},
       .message = "Failed with error:reviewer failed: cannot get projects "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer faulty;
    faulty.AddUser("admin", "s3cret-pass");
    faulty.AddProject("p1", "Core").AddBranch("p1", "b1", "master");
    faulty.AddSnapshot("b1", FakeSnapshot{.id = "s1", .name = "nightly-1"});
    faulty.AddMarker("s1", MarkerOf("m1", "inv-a"));
    faulty.SetMarkup("b1", "{\"invariant\":\"inv-a\",\"id\":\"1\"}\n");
    // The markers case gives a pattern rather than a fixed path, so the fault hits whichever
    // snapshot the tool asks about.
    faulty.Inject(c.method, c.path, {.status = 500, .body = "{\"status\":\"boom\"}"});
    faulty.Start();
    std::vector<std::string> args = {"--host", faulty.Url(), "--password", "s3cret-pass"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The invariants command takes no rules file; every other case gets the same match_inv() rule.
    if (c.args[0] != std::string("invariants")) {
      args.push_back("--rule");
      args.push_back(Rules("match_inv()"));
    }
    RunResult r = RunReviewer(args, home_);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    // A failure in any of these requests leaves standard output empty, even when earlier requests
    // succeeded.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ServerReviewE2E, InvariantsListing) {
  const std::string out = dir_.str() + "/inv.json";
  // The lowercase "core" is still expected to select project "Core".
  RunResult r = Run({"invariants", "--project", "core", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string listing = ReadFile(out);
  EXPECT_TRUE(listing.starts_with("{\n  \"snapshots\": [\n    {\n")) << listing;
  EXPECT_TRUE(Has(listing, "\"inv-x\""));
  // The other project's snapshot s3 must not appear in the listing.
  EXPECT_FALSE(Has(listing, "s3"));
  // The file does not end in a line feed.
  EXPECT_NE(listing.back(), '\n');
  // To standard output the same bytes.
  RunResult to_stdout = Run({"invariants", "--project", "core"});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  // Standard output must match the file byte for byte, so neither path may add a trailing line
  // feed.
  EXPECT_EQ(to_stdout.out, listing);
}

}  // namespace
}  // namespace rv::e2e
