// safe-copy, to-match and get-file-by-id against the fake history server.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "support/fake_server.h"
#include "support/raw_responder.h"

namespace rv::e2e {
namespace {

using namespace std::string_literals;
using test_support::FakeServer;
using test_support::FakeSnapshot;
using test_support::Fault;
using test_support::JsonEqualInOrder;
using test_support::NamedText;
using test_support::NoSecrets;
using Query = std::multimap<std::string, std::string>;

// Zeroes a buffer one byte past HOST_NAME_MAX and hands gethostname one byte less than its size,
// so the last byte stays zero and the result ends even if the name is cut short. A failing call is
// recorded as a test failure and the empty string is returned.
std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  return buf;
}

// Only the id and the invariant are set; every other marker field keeps its default, which is all
// the to-match tests need to pair markers across snapshots.
formats::Marker MarkerOf(std::string id, std::string invariant) {
  formats::Marker m;
  m.id = std::move(id);
  m.invariant = std::move(invariant);
  return m;
}

// The last line of standard error is the final error line with this message.
bool FailsWith(const RunResult& r, std::string_view message) {
  // The match is a substring search, so `message` may be just the start of the error text; with an
  // empty message only status 1 and the final-error prefix are checked, as
  // GetFileReplacesTheOutputOnlyWhenTheReplyIsWhole does.
  return r.status == 1 && Has(r.err, "Failed with error:reviewer failed: " + std::string(message));
}

// A fatal end: the message logged, status 1, and no final error line.
bool EndsFatally(const RunResult& r, std::string_view message) {
  // All three conditions are needed: the message alone could also appear inside a final error
  // line, and the missing "Failed with error:" is what separates a fatal end from an ordinary
  // failing return.
  return r.status == 1 && Has(r.err, message) && !Has(r.err, "Failed with error:");
}

// The project "Core" (p1) with the branches "master" (b1) and "release"
// (b2); b1 holds two reviews of inv-a (the later one must win) and one of
// inv-b with a repeated comment.
class ServerCommandsE2E : public ::testing::Test {
 protected:
  // Newline-separated JSON records for branch b1. Ids 1 and 3 both review inv-a, and id 3 has the
  // later create_ts (2024-03-04 against 2024-01-02). Id 2 holds "same" twice. After repair the
  // tests expect two reviews: id 3 for inv-a, and inv-b with the comments [same, other]. That is
  // one duplicate invariant and one duplicate comment fixed.
  static constexpr const char* kMarkup =
      "{\"invariant\":\"inv-a\",\"review_data\":{\"status\":\"Confirmed\","
      "\"create_ts\":\"2024-01-02T00:00:00Z\"},\"id\":\"1\"}\n"
      "{\"invariant\":\"inv-b\",\"review_data\":{\"status\":\"Bug\"},\"comments\":"
      "[{\"text\":\"same\"},{\"text\":\"same\"},{\"text\":\"other\"}],\"id\":\"2\"}\n"
      "{\"invariant\":\"inv-a\",\"review_data\":{\"status\":\"False positive\","
      "\"create_ts\":\"2024-03-04T00:00:00Z\"},\"id\":\"3\"}\n";

  // Only b1 gets markup, so safe-copy from "release" (b2) exports nothing. The import reply is
  // fixed here, and safe-copy prints it as its standard output. A test may replace it before
  // calling Run, as SafeCopyImportRefused does.
  void SetUp() override {
    server_.AddUser("admin", "s3cret-pass");
    server_.AddProject("p1", "Core").AddBranch("p1", "b1", "master");
    server_.AddBranch("p1", "b2", "release");
    server_.SetMarkup("b1", kMarkup);
    server_.SetImportReply(200, "{\"status\":\"ok\",\"imported\":2}");
  }

  // Every run gets the host and the password ahead of its own arguments, and a new subfolder from
  // dir_.Fresh(), so the logs and files of earlier runs in the same test never mix. After the run,
  // stdout, stderr and the log are each searched for every secret the server reports; any hit
  // fails the test even when the caller's checks pass.
  RunResult Run(std::vector<std::string> args) {
    server_.Start();
    std::vector<std::string> all = {"--host", server_.Url(), "--password", "s3cret-pass"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = RunReviewer(all, dir_.Fresh());
    const std::vector<std::string> secrets = server_.Secrets();
    const NamedText texts[] = {{"stdout", r.out}, {"stderr", r.err}, {"log", r.log}};
    EXPECT_TRUE(NoSecrets(texts, secrets));
    return r;
  }

  // Only the export requests recorded so far. They pile up over a test's runs until
  // server_.ClearRequests() is called.
  std::vector<test_support::RecordedRequest> Exports() const {
    return server_.Only("POST", "/api/public/markup/export");
  }

  // One server and one folder serve every run of a test; table tests reset the recorded requests
  // between cases.
  FakeServer server_;
  TestDir dir_;
};

// --- safe-copy ------------------------------------------------------------

TEST_F(ServerCommandsE2E, SafeCopyUploadsTheRepairedMarkup) {
  // The source project is named, while the target is given by id p1 with an explicit branch. No
  // --source-branch is given, and the export body below shows the source branch defaulting to
  // "master".
  RunResult r = Run({"safe-copy", "--source-project", "Core", "--target-project", "p1",
                     "--target-branch", "release"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto exports = Exports();
  ASSERT_EQ(exports.size(), 1u);
  // The keys are compared in order as well as by value, so the field order of the export request
  // is fixed too.
  EXPECT_TRUE(JsonEqualInOrder(
      exports[0].body,
      R"({"source":["Core","master"],"source_id":"","skip_comments":false,"skip_review":false,)"
      R"("format":"proto","compressed":true,"export_all":false,"review_list":false,)"
      R"("include_artifacts":false})"));

  const auto imports = server_.Imports();
  ASSERT_EQ(imports.size(), 1u);
  const test_support::FakeImport& imp = imports[0];
  EXPECT_EQ(imp.error, "");  // a plain stream, as "compessed=false" says
  // The upload's file name stays the same whatever the source branch;
  // SafeCopyOfAnEmptyBranchUploadsAnEmptyFile sees it in the multipart part as well.
  EXPECT_EQ(imp.file_name, "tmp.markup");
  // Three exported reviews become two, because the two reviews of inv-a collapse into one.
  ASSERT_EQ(imp.reviews.size(), 2u);
  // Sorted by invariant; of inv-a the review set last is kept.
  EXPECT_EQ(imp.reviews[0].invariant(), "inv-a");
  // Id 3 wins over id 1 because its create_ts is later, even though both name inv-a.
  EXPECT_EQ(imp.reviews[0].id(), 3u);
  EXPECT_EQ(imp.reviews[0].review_data().status(), "False positive");
  // Of the three comments, only the second "same" goes; the kept ones stay in their first order.
  ASSERT_EQ(imp.reviews[1].comments_size(), 2);
  EXPECT_EQ(imp.reviews[1].comments(0).text(), "same");
  EXPECT_EQ(imp.reviews[1].comments(1).text(), "other");

  // A multimap, so comparing to `got` also checks that no key is repeated and none is added.
  Query want = {
      {"project", "p1"},          {"branch", "release"},    {"dry_run", "false"},
      {"skip_comments", "false"}, {"skip_review", "false"}, {"response_with_result", "false"},
      {"review_list", "false"},   {"overwrite", "none"},    {"compessed", "false"}};
  Query got = imp.query;
  // The description holds the user and the host, which change from machine to machine. It is
  // matched on its own and then erased so the rest can be compared exactly.
  auto description = got.find("description");
  ASSERT_NE(description, got.end());
  // QuoteMeta makes the dots of a host name match only themselves; ".*" covers whatever stands for
  // the user.
  EXPECT_TRUE(RE2::FullMatch(description->second,
                             "reviewer safe-copy by .* from " + RE2::QuoteMeta(HostName())))
      << description->second;
  got.erase(description);
  EXPECT_EQ(got, want);

  // Standard output is the server's answer, byte for byte.
  EXPECT_EQ(r.out, "{\"status\":\"ok\",\"imported\":2}");
  // These lines appear only in the log, not on stdout. Their counts follow kMarkup: 3 exported, 1
  // + 1 fixed, 2 imported.
  for (const char* line :
       {"Exported 3 reviews", "Fixed 1 duplicate invariants and 1 duplicate comments",
        "Importing 2 reviews", "Import done with result:"}) {
    EXPECT_TRUE(Has(r.log, line)) << line << "\n" << r.log;
  }
}

// Each case appends its flags to a same-project copy. The export body, the import query and the
// uploaded reviews must all agree on the two skips.
TEST_F(ServerCommandsE2E, SafeCopyOptionsReachExportAndImport) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool skip_comments;
    bool skip_review;
    const char* overwrite;
  };
  // --skip-review sets the same field as --skip-status, and --overwrite passes any text through,
  // spaces included.
  const Case cases[] = {
      {"defaults", {}, false, false, "none"},
      {"skip-comments", {"--skip-comments"}, true, false, "none"},
      {"skip-status", {"--skip-status"}, false, true, "none"},
      {"skip-review is skip-status", {"--skip-review"}, false, true, "none"},
      {"force", {"--overwrite", "force"}, false, false, "force"},
      {"last", {"--overwrite", "last"}, false, false, "last"},
      {"any other mode unchecked", {"--overwrite", "Some thing"}, false, false, "Some thing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exports() then sees only this case's request. Imports are counted against `before`, so the
    // check holds whether or not ClearRequests also drops them.
    server_.ClearRequests();
    const size_t before = server_.Imports().size();
    std::vector<std::string> args = {"safe-copy", "--source-project", "Core", "--target-project",
                                     "Core"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto exports = Exports();
    ASSERT_EQ(exports.size(), 1u);
    // The export flags are JSON booleans, while in the import query below they become the strings
    // "true" and "false".
    auto body = formats::ParseJson(exports[0].body);
    ASSERT_TRUE(body) << exports[0].body;
    EXPECT_EQ((*body)["skip_comments"], c.skip_comments);
    EXPECT_EQ((*body)["skip_review"], c.skip_review);
    const auto imports = server_.Imports();
    ASSERT_EQ(imports.size(), before + 1);
    const Query& q = imports.back().query;
    EXPECT_EQ(q.find("skip_comments")->second, c.skip_comments ? "true" : "false");
    EXPECT_EQ(q.find("skip_review")->second, c.skip_review ? "true" : "false");
    EXPECT_EQ(q.find("overwrite")->second, c.overwrite);
    // The overwrite mode must be sent exactly once, not added beside a default.
    EXPECT_EQ(q.count("overwrite"), 1u);
    // The server left out what was skipped, and the upload holds what it sent.
    for (const proto::Review& review : imports.back().reviews) {
      // With no skip set, the loop checks nothing about comments or review data.
      if (c.skip_comments) {
        EXPECT_EQ(review.comments_size(), 0);
      }
      if (c.skip_review) {
        EXPECT_FALSE(review.has_review_data());
      }
    }
  }
}

// The same-project copy with both skips is refused before any request: no export, no import and
// nothing on stdout. The message names --skip-status although --skip-review was given, as the two
// are one option.
TEST_F(ServerCommandsE2E, SafeCopyRefusesBothSkips) {
  RunResult r = Run({"safe-copy", "--source-project", "Core", "--target-project", "Core",
                     "--skip-comments", "--skip-review"});
  EXPECT_TRUE(FailsWith(r, "cannot use both --skip-comments and --skip-status, nothing to apply"))
      << r.err;
  EXPECT_TRUE(Exports().empty());
  EXPECT_TRUE(server_.Imports().empty());
  EXPECT_EQ(r.out, "");
}

// Each case builds its own server, so a fault injected on export never reaches server_ or a later
// case. RunReviewer is called directly, which skips Run's secret check.
TEST_F(ServerCommandsE2E, SafeCopyFailures) {
  struct Case {
    const char* name;
    const char* path;  // where the fault goes
    Fault fault;
    bool fatal;
    std::vector<std::string> messages;
    bool imported;  // the upload was made (and refused)
  };
  // `fatal` picks the check: a fatal case needs every message logged and no final error line, and
  // the others need the first message right after the final-error prefix.
  const Case cases[] = {
      {"export refused",
       "/api/public/markup/export",
       {.status = 500, .body = "{\"status\":\"boom\"}"},
       false,
       {"cannot export review request ", "failed with status 500", ", body {\"status\":\"boom\"}"},
       false},
      {"export not gzip",
       "/api/public/markup/export",
       {.body_fault = Fault::Body::kNotGzip},
       false,
       {"failed to create reader: "},
       false},
      {"export cut short",
       "/api/public/markup/export",
       {.body_fault = Fault::Body::kTruncatedGzip},
       true,
       {"Cannot read review: cannot read data "},
       false},
      // Refused at its length: the few bytes after it are never waited for.
      {"export record past the limit",
       "/api/public/markup/export",
       {.body = test_support::Gzip(std::string("\x00\x00\x00\x80", 4) + "few bytes")},
       true,
       {"Cannot read review: cannot unmarshal proto data record of 2147483648 bytes is too large "
        "to decode"},
       false},
  };
  // The expected texts of the record case come from the reader's refusal of the record's size. Its
  // message says the bytes after the size are not waited for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer faulty;
    faulty.AddUser("admin", "s3cret-pass");
    faulty.AddProject("p1", "Core").AddBranch("p1", "b1", "master");
    faulty.SetMarkup("b1", kMarkup);
    // The fault is set only on the export path, so a run that got past export would still find the
    // import working.
    faulty.Inject("POST", c.path, c.fault);
    faulty.Start();
    RunResult r = RunReviewer({"--host", faulty.Url(), "--password", "s3cret-pass", "safe-copy",
                               "--source-project", "Core", "--target-project", "Core"},
                              dir_.Fresh());
    for (const std::string& m : c.messages) {
      // For a non-fatal case, c.messages[0] must follow the final-error prefix, and each message,
      // the first included, must occur anywhere in stderr.
      EXPECT_TRUE(c.fatal ? EndsFatally(r, m) : FailsWith(r, c.messages[0]) && Has(r.err, m))
          << m << "\n"
          << r.err;
    }
    // No case here reaches the upload, so every case expects no import at all.
    EXPECT_EQ(faulty.Imports().empty(), !c.imported);
    EXPECT_EQ(r.out, "");
  }
}

// The import is made and refused with status 500. The error shows the status text and the body,
// stdout stays empty, and the success line is never logged.
TEST_F(ServerCommandsE2E, SafeCopyImportRefused) {
  server_.SetImportReply(500, "{\"status\":\"no write access\"}");
  RunResult r = Run({"safe-copy", "--source-project", "Core", "--target-project", "Core"});
  EXPECT_TRUE(FailsWith(r, "cannot import review request ")) << r.err;
  EXPECT_TRUE(Has(r.err,
                  "failed with status 500 Internal Server Error, body {\"status\":\"no "
                  "write access\"}"))
      << r.err;
  EXPECT_EQ(server_.Imports().size(), 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(Has(r.log, "Import done with result:"));
}

// b2 has no markup, yet an upload is still made: one multipart part named "file", with empty
// content. Stdout is still the server's fixed reply.
TEST_F(ServerCommandsE2E, SafeCopyOfAnEmptyBranchUploadsAnEmptyFile) {
  RunResult r = Run({"safe-copy", "--source-project", "Core", "--source-branch", "release",
                     "--target-project", "Core"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto uploads = server_.Only("POST", "/api/public/markup/import");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].parts.size(), 1u);
  EXPECT_EQ(uploads[0].parts[0].name, "file");
  EXPECT_EQ(uploads[0].parts[0].file_name, "tmp.markup");
  EXPECT_EQ(uploads[0].parts[0].content, "");
  EXPECT_TRUE(Has(r.log, "Exported 0 reviews"));
  EXPECT_TRUE(Has(r.log, "Fixed 0 duplicate invariants and 0 duplicate comments"));
  EXPECT_EQ(r.out, "{\"status\":\"ok\",\"imported\":2}");
}

// --- to-match --------------------------------------------------------------

// A journal snapshot as replicate writes it.
std::string Snap(const std::string& id, const std::string& name, const std::string& project_id,
                 const std::string& project_name, const std::string& branch_id,
                 const std::string& branch_name) {
  // Values are pasted in without JSON escaping, so they must not hold quotes or backslashes.
  // Snap("s1","nightly-1","p1","Core","b1","master") gives
  // {"project":{"id":"p1","name":"Core"},"branch":{"id":"b1","name":"master"},"id":"s1","name":"nightly-1"}.
  return R"({"project":{"id":")" + project_id + R"(","name":")" + project_name +
         R"("},"branch":{"id":")" + branch_id + R"(","name":")" + branch_name + R"("},"id":")" +
         id + R"(","name":")" + name + R"("})";
}

// Two snapshots of Core/master: s1 (markers m1 inv-a, m2 inv-b, m5 inv-c)
// and s2 (m3 inv-a2, m4 inv-b2, and m9 then m6 for inv-c2: the later wins).
// Another project's p9/b9/s9 holds inv-b too.
class ToMatchE2E : public ServerCommandsE2E {
 protected:
  // The base SetUp runs first, so p1, b1 and the markup already exist. The markers m9 and m6 are
  // added in that order for inv-c2, and the expected match to m6 shows the one added later wins.
  void SetUp() override {
    ServerCommandsE2E::SetUp();
    server_.AddSnapshot("b1", FakeSnapshot{.id = "s1", .name = "nightly-1"});
    server_.AddSnapshot("b1", FakeSnapshot{.id = "s2", .name = "nightly-2"});
    server_.AddProject("p9", "Other").AddBranch("p9", "b9", "master");
    server_.AddSnapshot("b9", FakeSnapshot{.id = "s9", .name = "other"});
    for (auto [snap, id, inv] :
         std::initializer_list<std::array<const char*, 3>>{{"s1", "m1", "inv-a"},
                                                           {"s1", "m2", "inv-b"},
                                                           {"s1", "m5", "inv-c"},
                                                           {"s2", "m3", "inv-a2"},
                                                           {"s2", "m4", "inv-b2"},
                                                           {"s2", "m9", "inv-c2"},
                                                           {"s2", "m6", "inv-c2"},
                                                           {"s9", "m7", "inv-b"}}) {
      server_.AddMarker(snap, MarkerOf(id, inv));
    }
  }
  // These are built from literals when the fixture is constructed, before SetUp runs, and depend
  // on nothing the server holds.
  const std::string s1_ = Snap("s1", "nightly-1", "p1", "Core", "b1", "master");
  const std::string s2_ = Snap("s2", "nightly-2", "p1", "Core", "b1", "master");
  const std::string s9_ = Snap("s9", "other", "p9", "Other", "b9", "master");

  // `more`: further members of the journal, after the three.
  std::string Journal(const std::string& actions, const std::string& sources,
                      const std::string& targets, const std::string& more = "") {
    // Each call rewrites journal.json in the test's folder and returns its path.
    // Journal("A","S","T","\"x\":1") writes
    // {"actions":[A],"affected_source_snapshots":{S},"affected_target_snapshots":{T},"x":1}.
    return dir_.Write("journal.json", R"({"actions":[)" + actions +
                                          R"(],"affected_source_snapshots":{)" + sources +
                                          R"(},"affected_target_snapshots":{)" + targets + "}" +
                                          (more.empty() ? "" : "," + more) + "}");
  }
  // levels arrays, one inside the other.
  static std::string Arrays(int levels) {
    // Arrays(2) is "[[]]", and Arrays(0) is the empty string.
    return std::string(levels, '[') + std::string(levels, ']');
  }
  // List("inv-a", {s1_}) gives "inv-a":{"snapshots":[<s1_>]}; an empty vector gives an empty
  // array.
  static std::string List(const std::string& inv, const std::vector<std::string>& snaps) {
    std::string out = "\"" + inv + "\":{\"snapshots\":[";
    for (size_t i = 0; i < snaps.size(); ++i) out += (i ? "," : "") + snaps[i];
    return out + "]}";
  }
  // A null target leaves the key out, while an empty source still sends "source_invariant":"",
  // which the journal tests expect to be refused the same way.
  static std::string Action(const std::string& source, const char* target) {
    std::string out = R"({"source_invariant":")" + source + "\"";
    if (target) out += R"(,"target_invariant":")" + std::string(target) + "\"";
    return out + "}";
  }
};

TEST_F(ToMatchE2E, JournalActionsBecomeMatchesOfTheBranch) {
  // A snapshot with no project. It sits between the other project's s9 and s1 in inv-b's list, so
  // action 4 still finds s1 as the third entry.
  const std::string no_project =
      R"({"branch":{"id":"b1","name":"master"},"id":"sx","name":"lost"})";
  const std::string journal =
      Journal(Action("inv-a", "inv-a2") + ","           // 0: m1 => m3
                  + Action("inv-a", nullptr) + ","      // 1: no target invariant
                  + Action("", "inv-a2") + ","          // 2: no source invariant
                  + Action("inv-z", "inv-a2") + ","     // 3: no snapshots listed
                  + Action("inv-b", "inv-b2") + ","     // 4: m2 => m4, after two unusable sources
                  + Action("inv-a", "inv-c2") + ","     // 5: m1 used already
                  + Action("inv-c", "inv-c") + ","      // 6: one snapshot on both sides
                  + Action("inv-gone", "inv-a2") + ","  // 7: no such marker: silent
                  + Action("inv-c", "inv-c2"),          // 8: m5 => m6 (the later of inv-c2)
              List("inv-a", {s1_}) + "," + List("inv-b", {s9_, no_project, s1_}) + "," +
                  List("inv-c", {s1_}) + "," + List("inv-gone", {s1_}),
              List("inv-a2", {s2_}) + "," + List("inv-b2", {s2_}) + "," + List("inv-c2", {s2_}) +
                  "," + List("inv-c", {s1_}));
  // The project by id, the branch by its name in other letter case.
  RunResult r = Run({"to-match", "--project", "p1", "--branch", "MASTER", "--journal", journal});
  ASSERT_EQ(r.status, 0) << r.err;
  // The entries keep journal order. Actions 0, 4 and 8 each give one pair, all on branch b1.
  const std::vector<formats::MatchHTTPEntry> want = {
      {"b1", "m1", "m3"}, {"b1", "m2", "m4"}, {"b1", "m5", "m6"}};
  EXPECT_EQ(server_.MatchEntries(), want);
  // All pairs go out in a single POST.
  const auto sent = server_.Only("POST", "/api/matching/match");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(JsonEqualInOrder(
      sent[0].body, R"({"entries":[{"branch_id":"b1","marker_id1":"m1","marker_id2":"m3"},)"
                    R"({"branch_id":"b1","marker_id1":"m2","marker_id2":"m4"},)"
                    R"({"branch_id":"b1","marker_id1":"m5","marker_id2":"m6"}]})"));
  // Each snapshot's markers once, the other project's never.
  EXPECT_EQ(server_.Only("GET", "/api/projects/p1/branch/b1/snapshots/s1/markers").size(), 1u);
  // s1 serves five actions, yet its markers are asked for only once.
  EXPECT_EQ(server_.Only("GET", "/api/projects/p1/branch/b1/snapshots/s2/markers").size(), 1u);
  EXPECT_TRUE(server_.Only("GET", "/api/projects/p9/branch/b9/snapshots/s9/markers").empty());
  for (const char* line :
       {"Skip invalid action at index 1, no source/target invariant",
        "Skip invalid action at index 2, no source/target invariant",
        "No snapshot information for action at index 3",
        "No project/branch information for snapshot sx lost", "Marker m1 already processed",
        "Cannot find snapshots for replicate action inv-c => inv-c",
        "Applied 3 match operations"}) {
    EXPECT_TRUE(Has(r.log, line)) << line << "\n" << r.log;
  }
  // A missing marker is dropped without any log line naming its invariant.
  EXPECT_FALSE(Has(r.log, "inv-gone")) << r.log;
  EXPECT_EQ(r.out, "");
}

// Without --project, no snapshot of the journal matches. The request is still sent with an empty
// list, and no markers are fetched.
TEST_F(ToMatchE2E, NothingToMatchStillSendsTheRequest) {
  const std::string journal =
      Journal(Action("inv-a", "inv-a2"), List("inv-a", {s1_}), List("inv-a2", {s2_}));
  // No project named: no journal snapshot belongs to it.
  RunResult r = Run({"to-match", "--journal", journal});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto sent = server_.Only("POST", "/api/matching/match");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(JsonEqualInOrder(sent[0].body, R"({"entries":[]})")) << sent[0].body;
  EXPECT_TRUE(Has(r.log, "Cannot find snapshots for replicate action inv-a => inv-a2"));
  EXPECT_TRUE(Has(r.log, "Applied 0 match operations"));
  EXPECT_TRUE(server_.Only("GET", "/api/projects/p1/branch/b1/snapshots/s1/markers").empty());
}

// The id's slashes and dots reach the server percent-encoded. The server's path lookup sees the
// decoded form, while the raw target shows the single encoded segment.
TEST_F(ToMatchE2E, JournalIdsCannotChangeThePath) {
  // A snapshot id with a path in it stays one segment: the server knows no
  // such snapshot, and the failure is fatal.
  const std::string odd = Snap("s1/../../s2", "odd", "p1", "Core", "b1", "master");
  const std::string journal =
      Journal(Action("inv-a", "inv-a2"), List("inv-a", {odd}), List("inv-a2", {s2_}));
  RunResult r = Run({"to-match", "--project", "Core", "--journal", journal});
  const std::string path = "/api/projects/p1/branch/b1/snapshots/s1%2F..%2F..%2Fs2/markers";
  // The failing marker fetch ends the run before any match is posted.
  EXPECT_TRUE(EndsFatally(r, "Cannot get markers from " + path + ", err: ")) << r.err;
  const auto asked =
      server_.Only("GET", "/api/projects/p1/branch/b1/snapshots/s1/../../s2/markers");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, path);
  EXPECT_TRUE(server_.Only("POST", "/api/matching/match").empty());
}

// The journal is read by the bounded reader of server replies: a member the
// tool ignores may nest up to 256 levels with the journal's own level, and
// the match is made; one level more, and nothing is asked of the server.
TEST_F(ToMatchE2E, JournalNestingIsBounded) {
  // A member nested 255 arrays deep, plus the journal's own object, makes 256 levels and is read;
  // 256 arrays make 257 and are refused. The 200,000-level case must give the same message.
  const std::string too_deep =
      "Cannot decode review modification journal: nested deeper than 256 levels";
  const struct {
    const char* name;
    int levels;  // of the ignored member, the journal's own not counted
    bool read;
  } cases[] = {
      {"at the limit", 255, true},
      {"one level past the limit", 256, false},
      {"200,000 levels", 200000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    const std::string journal = Journal(Action("inv-a", "inv-a2"), List("inv-a", {s1_}),
                                        List("inv-a2", {s2_}), R"("ignored":)" + Arrays(c.levels));
    RunResult r = Run({"to-match", "--project", "Core", "--journal", journal});
    if (c.read) {
      ASSERT_EQ(r.status, 0) << r.err;
      const std::vector<formats::MatchHTTPEntry> want = {{"b1", "m1", "m3"}};
      EXPECT_EQ(server_.MatchEntries(), want);
    } else {
      // The check includes the tab-separated "fatal" level and the newline after the message.
      // Stderr is cut to 2000 bytes in the failure text.
      EXPECT_TRUE(EndsFatally(r, "\tfatal\t" + too_deep + "\n")) << r.err.substr(0, 2000);
      EXPECT_TRUE(server_.Only("POST", "/api/matching/match").empty());
      EXPECT_TRUE(server_.Only("GET", "/api/projects/p1/branch/b1/snapshots/s1/markers").empty());
    }
  }
}

// Five journals that cannot be used: a missing path, no --journal at all, a folder, cut-off JSON,
// and actions of the wrong type. Each ends the run fatally with no match sent.
TEST_F(ToMatchE2E, BadJournalsAndFailedMatchAreFatal) {
  struct Case {
    const char* name;
    std::string journal;
    const char* message;
  };
  // A folder made to be given as the journal, so opening a folder is checked too.
  const std::string folder = dir_.str() + "/folder";
  std::filesystem::create_directory(folder);
  const Case cases[] = {
      {"missing", dir_.str() + "/none.json", "Cannot open review modification journal: "},
      {"no option", "", "Cannot open review modification journal: "},
      {"a folder", folder, "Cannot open review modification journal: "},
      {"not JSON", dir_.Write("bad.json", "{\"actions\":["),
       "Cannot decode review modification journal: "},
      {"wrong type", dir_.Write("type.json", "{\"actions\":7}"),
       "Cannot decode review modification journal: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    std::vector<std::string> args = {"to-match", "--project", "Core"};
    // An empty path in a case means the option is left out entirely.
    if (!c.journal.empty()) {
      args.push_back("--journal");
      args.push_back(c.journal);
    }
    RunResult r = Run(args);
    EXPECT_TRUE(EndsFatally(r, c.message)) << r.err;
    EXPECT_TRUE(server_.Only("POST", "/api/matching/match").empty());
  }

  // The match is sent; its reply ends the run.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string too_deep =
      "Failed to perform match operation: rest request failed json: nested deeper than 256 levels";
  // A nullopt status leaves the fake's own status; the page case expects "200 OK" in the error.
  // `times = 1` limits each fault to one request.
  const struct {
    const char* name;
    bool debug;
    std::optional<int> status;
    std::string body;
    std::string message;
    std::optional<std::string> content_type = std::nullopt;
  } replies[] = {
      {"refused", false, 500, "{\"status\":\"no\"}", "Failed to perform match operation: "},
      {"nested too deeply", false, std::nullopt, "{\"result\":" + deep + "}", too_deep},
      // The debug record shows the reply before it is decoded.
      {"nested too deeply under a key the tool ignores, with --debug", true, std::nullopt,
       "{\"ignored\":" + deep + "}", too_deep},
      // A proxy's login page in place of the reply is no empty success.
      {"a page", false, std::nullopt, "<html>Sign in</html>",
       "Failed to perform match operation: request ", "text/html"},
  };
  const std::string journal =
      Journal(Action("inv-a", "inv-a2"), List("inv-a", {s1_}), List("inv-a2", {s2_}));
  for (const auto& c : replies) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Inject(
        "POST", "/api/matching/match",
        {.status = c.status, .body = c.body, .content_type = c.content_type, .times = 1});
    std::vector<std::string> args = {"to-match", "--project", "Core", "--journal", journal};
    // --debug goes ahead of the command name, after the host and password that Run adds.
    if (c.debug) args.insert(args.begin(), "--debug");
    RunResult r = Run(args);
    EXPECT_TRUE(EndsFatally(r, c.message)) << r.err.substr(0, 2000);
    // Exactly one match request per case: a failed reply is not retried.
    EXPECT_EQ(server_.Only("POST", "/api/matching/match").size(), 1u);
    EXPECT_FALSE(Has(r.log, "Applied"));
    if (c.content_type) {
      EXPECT_TRUE(Has(r.err,
                      "failed with status 200 OK: content type \"text/html\" is a page, "
                      "not JSON"))
          << r.err;
    }
    if (c.debug) {
      // The debug record gives the size, not the content. For the --debug case the body is 11
      // bytes of {"ignored": plus 400,000 brackets plus }, so the record reads "<400012 bytes of
      // malformed JSON>".
      EXPECT_TRUE(Has(r.err, "<" + std::to_string(c.body.size()) + " bytes of malformed JSON>"));
    }
  }
}

// --- get-file-by-id -----------------------------------------------------------

TEST_F(ServerCommandsE2E, GetFileCopiesTheBytesUnchanged) {
  // The s suffix keeps the embedded NUL bytes, which a plain char literal would end at; the NULs,
  // 0xff and CR LF show the copy is byte-exact.
  const std::string bytes = "int main() {}\0\x01\xff\r\n\0tail"s;
  // The ids hold a slash, a space and a question mark, and the file name a space and an ampersand,
  // so each needs escaping in the request.
  server_.AddBranchFile("p/1", "b 1", "bo?1", "src/a b&c.c", bytes);
  const std::string out = dir_.str() + "/got.c";
  RunResult r = Run({"get-file-by-id", "--out", out, "p/1", "b 1", "bo?1", "src/a b&c.c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(out), bytes);
  EXPECT_EQ(r.out, "");
  // Only matches the decoded path, while `target` is the raw request line: path segments use %2F
  // and %20, and the query uses %3F, + for the space and %26.
  const auto asked = server_.Only("GET", "/api/public/projects/p/1/branch/b 1/file");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target,
            "/api/public/projects/p%2F1/branch/b%201/file?build_object_id=bo%3F1&file_name=src%2Fa+"
            "b%26c.c");

  // Without --out, the same bytes on standard output.
  RunResult to_stdout = Run({"get-file-by-id", "p/1", "b 1", "bo?1", "src/a b&c.c", "ignored"});
  // A fifth positional argument does not make the command fail; the same bytes come out whole on
  // stdout.
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, bytes);
}

TEST_F(ServerCommandsE2E, GetFileFailures) {
  // The only file the server holds for this test: project p1, branch b1, build object bo1, name
  // a.c.
  server_.AddBranchFile("p1", "b1", "bo1", "a.c", "int x;\n");
  const std::string out = dir_.str() + "/out.c";

  // Three positionals are refused before any request, and no output file is created.
  RunResult few = Run({"get-file-by-id", "--out", out, "p1", "b1", "bo1"});
  EXPECT_TRUE(FailsWith(few, "expected 4 arguments")) << few.err;
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(server_.Only("GET", "/api/public/projects/p1/branch/b1/file").empty());

  // An output that cannot be made: the error of making it, as it is, before
  // any request.
  const std::string no_folder = dir_.str() + "/missing/out.c";
  // The text of the open error is given whole, ending in a newline, and no request is made.
  RunResult unmade = Run({"get-file-by-id", "--out", no_folder, "p1", "b1", "bo1", "a.c"});
  EXPECT_TRUE(FailsWith(unmade, "open " + no_folder + ": No such file or directory\n"))
      << unmade.err;
  EXPECT_TRUE(server_.Only("GET", "/api/public/projects/p1/branch/b1/file").empty());

  // An unknown build object: the server's status, and no file is made.
  RunResult unknown = Run({"get-file-by-id", "--out", out, "p1", "b1", "bo2", "a.c"});
  // The unknown build object gets a 404; its status text appears in stderr, and the output path is
  // never created.
  EXPECT_TRUE(FailsWith(unknown, "request ")) << unknown.err;
  EXPECT_TRUE(Has(unknown.err, "failed with status 404 Not Found")) << unknown.err;
  EXPECT_FALSE(std::filesystem::exists(out));

  // Bytes that cannot be written out are a failure, not a silent loss.
  RunResult full = Run({"get-file-by-id", "--out", "/dev/full", "p1", "b1", "bo1", "a.c"});
  // /dev/full refuses writes, so the run must fail with the write error rather than report
  // success.
  EXPECT_TRUE(FailsWith(full, "write /dev/full: ")) << full.err;
}

// A download that fails keeps the user's earlier file as it was, and leaves
// no partial file beside it; one that succeeds replaces it, keeping its mode.
TEST_F(ServerCommandsE2E, GetFileReplacesTheOutputOnlyWhenTheReplyIsWhole) {
  // Before each case, the folder "kept" holds only a.c with known bytes and mode 0640. After each
  // failing case it must hold the same file unchanged and nothing else, so no partial or temporary
  // file is left.
  server_.AddBranchFile("p1", "b1", "bo1", "a.c", "int fresh;\n");
  const std::string folder = dir_.str() + "/kept";
  std::filesystem::create_directory(folder);
  const std::string out = folder + "/a.c";
  const std::string earlier = "int earlier;\n";
  // Used as given against server_, or with with_host against another address, which logs in by
  // token instead of password.
  const std::string get[] = {"get-file-by-id", "--out", out, "p1", "b1", "bo1", "a.c"};
  auto with_host = [&](const std::string& url) {
    std::vector<std::string> args = {"--host", url, "--token", "t0k3n"};
    args.insert(args.end(), std::begin(get), std::end(get));
    return args;
  };
  struct Case {
    const char* name;
    std::function<RunResult()> run;
    std::string err_has;
  };
  // Each case is a function so its setup, such as an injected fault or a raw responder, happens
  // inside the loop, after the earlier file has been rewritten.
  const Case cases[] = {
      {"not found",
       [&] {
         // Only this one download gets the 404.
         server_.Inject("GET", "/api/public/projects/p1/branch/b1/file",
                        {.status = 404, .times = 1});
         return Run(std::vector<std::string>(std::begin(get), std::end(get)));
       },
       "failed with status 404 Not Found"},
      {"connection closed without a reply",
       [&] {
         // The connection closes once without any reply.
         server_.Inject("GET", "/api/public/projects/p1/branch/b1/file",
                        {.close_connection = true, .times = 1});
         return Run(std::vector<std::string>(std::begin(get), std::end(get)));
       },
       "rest request failed "},
      {"server unreachable",
       [&] {
         // Nothing answers at this port, and the run fails with a request error.
         return RunReviewer(
             with_host("http://127.0.0.1:" + std::to_string(test_support::RefusedPort())),
             dir_.Fresh());
       },
       "rest request failed "},
      {"reply cut short",
       [&] {
         // The download and then the logout each get the same cut reply.
         test_support::RawResponder cut(
             "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nint partial", 2);
         return RunReviewer(with_host(cut.Url()), dir_.Fresh());
       },
       "rest request failed "},
      {"two lengths that differ",
       [&] {
         // Two Content-Length headers that differ are refused, and the error names both values.
         test_support::RawResponder framed(
             "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 11\r\n\r\nint fresh;\n", 2);
         return RunReviewer(with_host(framed.Url()), dir_.Fresh());
       },
       "Conflicting Content-Length: 4 and 11"},
      {"a length past 2^63",
       [&] {
         // 9223372036854775808 is 2^63, one past the largest signed 64-bit value named in the
         // message.
         test_support::RawResponder framed(
             "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nint fresh;\n", 2);
         return RunReviewer(with_host(framed.Url()), dir_.Fresh());
       },
       "Too large Content-Length: past 9223372036854775807"},
      {"a header line of 1 MiB",
       [&] {
         // A header line of 1 << 20 = 1,048,576 bytes, over ten times the 102,400-byte limit the
         // message names.
         test_support::RawResponder huge(
             "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n", 2);
         return RunReviewer(with_host(huge.Url()), dir_.Fresh());
       },
       "Too large response headers: a line past 102400 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(out, std::ios::binary | std::ios::trunc) << earlier; }
    // The mode is set each round so the final success check can show it is kept.
    std::filesystem::permissions(out, std::filesystem::perms(0640));
    const RunResult r = c.run();
    // With an empty message this checks only status 1 and the final-error prefix; the cause is
    // checked on the next line.
    EXPECT_TRUE(FailsWith(r, "")) << r.err;
    EXPECT_TRUE(Has(r.err, c.err_has)) << r.err;
    EXPECT_EQ(ReadFile(out), earlier);
    std::vector<std::string> names;
    // The listing must be exactly a.c, so any leftover temporary file fails the case.
    for (const auto& e : std::filesystem::directory_iterator(folder))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.c"});
  }

  // A cut reply with no earlier file leaves none.
  std::filesystem::remove(out);
  {
    // The same cut reply, now with no earlier file in place.
    test_support::RawResponder cut("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nint partial", 2);
    const RunResult r = RunReviewer(with_host(cut.Url()), dir_.Fresh());
    EXPECT_TRUE(FailsWith(r, "rest request failed ")) << r.err;
  }
  // An iterator equal to the end iterator means the folder is empty.
  EXPECT_EQ(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
  { std::ofstream(out, std::ios::binary) << earlier; }
  // The earlier file and its mode are put back so the success run has something to replace.
  std::filesystem::permissions(out, std::filesystem::perms(0640));

  const RunResult ok = Run(std::vector<std::string>(std::begin(get), std::end(get)));
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ReadFile(out), "int fresh;\n");
  // The new content replaces the old while the mode stays 0640.
  EXPECT_EQ(std::filesystem::status(out).permissions(), std::filesystem::perms(0640));
}

// --- without a server -------------------------------------------------------------

TEST_F(ServerCommandsE2E, ServerCommandsNeedAConnection) {
  // A valid but empty journal. With a missing journal and too few file arguments beside it, every
  // command fails the same way whatever its other arguments.
  const std::string journal = dir_.Write("j.json", "{}");
  const std::string out = dir_.str() + "/never.c";
  const std::vector<std::string> commands[] = {
      {"safe-copy", "--source-project", "Core", "--target-project", "Core"},
      {"to-match", "--project", "Core", "--journal", journal},
      {"to-match", "--project", "Core", "--journal", dir_.str() + "/missing.json"},
      {"get-file-by-id", "--out", out, "p1", "b1", "bo1", "a.c"},
      {"get-file-by-id", "--out", out, "p1"},
  };
  // No global options at all, or a token with no host; both lack a server URL.
  const std::vector<std::string> globals[] = {{}, {"--token", "t0k3n"}};
  for (const auto& g : globals) {
    for (const auto& c : commands) {
      std::vector<std::string> args = g;
      args.insert(args.end(), c.begin(), c.end());
      SCOPED_TRACE(testing::PrintToString(args));
      // Run is not used, since it would add a host and a password.
      RunResult r = RunReviewer(args, dir_.Fresh());
      EXPECT_TRUE(FailsWith(r, "expected server URL and auth information")) << r.err;
      EXPECT_EQ(r.out, "");
      // The output path is never created, even by the get-file command whose arguments are
      // complete.
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
}

}  // namespace
}  // namespace rv::e2e
