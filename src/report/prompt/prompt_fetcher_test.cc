/*
 * Tests the prompt data fetcher end to end against a fake HTTP server that records each request
 * and can inject faults: resolving names to ids, the marker pattern, trace and file downloads,
 * error texts, percent-encoding of request targets and the bound on parallel requests. The last
 * three tests cover ContentStore on its own. The FetcherTest fixture seeds the server with
 * projects, branches and snapshots and sets up a logged-in connection. Its Fetch helper builds a
 * fresh fetcher for each call and copies back the resolved selection, while Requests, FileRequests
 * and the server's Order let tests check which paths were asked for and in what order.
 */
#include "report/prompt/prompt_fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/logger.h"
#include "base/parallel.h"
#include "support/captured_log.h"
#include "support/fake_server.h"

namespace rv::report {
namespace {

using test_support::FakeServer;
using test_support::Fault;
using test_support::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Compared exactly with the message FetchMarkers returns, so it must match that text.
constexpr std::string_view kPatternError =
    "expected 3 segments in markers <warnclass|*>,<file|*>,<line|*>";

using test_support::CapturedLog;

// "line 1\nline 2\n...": n numbered lines.
std::string NumberedFile(int n) {
  std::string out;
  // Each line reads "line n", so a window check can name the expected text of any line.
  for (int i = 1; i <= n; ++i) out += Format("line %v\n", i);
  return out;
}

// The message is derived from the id, for example "msg of m1", because Messages identifies kept
// markers by it.
formats::Marker MakeMarker(std::string id, std::string warn_class, std::string file,
                           uint32_t line) {
  formats::Marker m;
  m.id = std::move(id);
  m.warn_class = std::move(warn_class);
  m.file = std::move(file);
  m.line = line;
  m.msg = "msg of " + m.id;
  return m;
}

formats::Trace MakeTrace(std::string role, std::vector<formats::TraceEntry> locations) {
  return formats::Trace{.role = std::move(role), .locations = std::move(locations)};
}

// spec defaults to false, so a location's file is downloaded unless a test marks it spec.
formats::TraceEntry Location(std::string file, uint32_t line, std::string info, bool spec = false) {
  formats::TraceEntry e;
  e.file = std::move(file);
  e.line = line;
  e.info = std::move(info);
  e.spec = spec;
  return e;
}

// The messages of the kept markers, which identify them (the adapter does not
// carry the marker ids over).
std::vector<std::string> Messages(const PromptData& data) {
  std::vector<std::string> out;
  for (const formats::MarkerFull& m : data.markers) out.push_back(m.msg);
  return out;
}

// Project p1 "Proj" with branch b1 "main" holding the snapshots s1 "first"
// and s2 "second" (the last), and branch b2 "empty" without snapshots; two
// projects named "Twin" (p2 with branch "main", p3 with branch "dev").
class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.AddToken("tok");
    server_.AddProject("p1", "Proj").AddBranch("p1", "b1", "main").AddBranch("p1", "b2", "empty");
    server_.AddSnapshot("b1", {.id = "s1", .name = "first"});
    server_.AddSnapshot("b1", {.id = "s2", .name = "second"});
    server_.AddProject("p2", "Twin").AddBranch("p2", "b3", "main");
    server_.AddProject("p3", "Twin").AddBranch("p3", "b4", "dev");
    // Of the two "Twin" projects only p3's branch "dev" has a snapshot, so "Twin"/"dev" can only
    // resolve through p3.
    server_.AddSnapshot("b4", {.id = "s4", .name = "only"});
    server_.Start();
    // Must be true, or NewPromptDataFetcher drops the base URL and nothing reaches the server.
    conn_.authenticated = true;
    conn_.base_url = server_.Url() + "//";  // the trailing "/" goes
    conn_.token = "tok";
  }

  // A new fetcher on each call, so resolved ids never carry over between cases; selection_ keeps
  // what this fetcher resolved, even when Fetch failed.
  Result<PromptData> Fetch(net::ContextValues selection, PromptDataFetcherOptions options = {}) {
    PromptDataFetcher fetcher =
        NewPromptDataFetcher(conn_, std::move(options.WithFetchFrom(std::move(selection))));
    Result<PromptData> data = fetcher.Fetch(Context::Background());
    selection_ = fetcher.Selection();
    return data;
  }

  // Keeps the recorded requests whose path ends with suffix, in the order recorded.
  std::vector<RecordedRequest> Requests(std::string_view suffix) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server_.Requests())
      if (r.path.ends_with(suffix)) out.push_back(r);
    return out;
  }
  // Counts downloads of one snapshot file through its "/files/$" path.
  size_t FileRequests(std::string_view path) const {
    return Requests(std::string("/files/$") + std::string(path)).size();
  }

  CapturedLog quiet_;  // keeps the fetcher's log lines out of the test output
  FakeServer server_;
  net::AuthValues conn_;
  net::ContextValues selection_;
};

TEST_F(FetcherTest, ResolvesProjectBranchAndSnapshotExactly) {
  struct Case {
    const char* name;
    net::ContextValues given;
    net::ContextValues resolved;  // the ids; empty project: fails with `error`
    const char* error;
  };
  // Matching is exact: "proj" and "Main" fail though they differ only in case, and "@LAST" is not
  // the "@last" keyword, so it is looked up as a snapshot name and not found.
  const Case cases[] = {
      {"names", {"Proj", "main", "first", ""}, {"p1", "b1", "s1", ""}, ""},
      {"ids", {"p1", "b1", "s2", ""}, {"p1", "b1", "s2", ""}, ""},
      {"empty snapshot is the last", {"Proj", "main", "", ""}, {"p1", "b1", "s2", ""}, ""},
      {"@last is the last", {"p1", "main", "@last", ""}, {"p1", "b1", "s2", ""}, ""},
      {"@LAST is a name like any",
       {"p1", "b1", "@LAST", ""},
       {},
       "failed to resolve snapshot @LAST in p1::b1"},
      {"mis-cased project",
       {"proj", "main", "", ""},
       {},
       "failed to resolve project proj and bracnh main"},
      {"mis-cased branch",
       {"Proj", "Main", "", ""},
       {},
       "failed to resolve project p1 and bracnh Main"},
      {"mis-cased snapshot",
       {"Proj", "main", "First", ""},
       {},
       "failed to resolve snapshot First in p1::b1"},
      {"no snapshots", {"Proj", "empty", "", ""}, {}, "no snapshots in given context"},
      // The first project of the name lacks the branch; the second is no
      // longer tried, since the name was replaced by the first one's id.
      {"branch of a later twin",
       {"Twin", "dev", "", ""},
       {},
       "failed to resolve project p2 and bracnh dev"},
      {"twin by id", {"p3", "dev", "", ""}, {"p3", "b4", "s4", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    net::ContextValues given = c.given;
    // A valid pattern, so that a successful resolution goes on to the markers request.
    given.marker = "*,*,*";
    Result<PromptData> data = Fetch(given);
    // An empty resolved project marks a case that must fail, and fail before any markers request
    // is sent.
    if (c.resolved.project.empty()) {
      ASSERT_FALSE(data);
      EXPECT_EQ(data.error().Message(), c.error);
      EXPECT_THAT(Requests("/markers"), IsEmpty());
      continue;
    }
    ASSERT_TRUE(data) << data.error().Message();
    net::ContextValues want = c.resolved;
    want.marker = "*,*,*";
    // The selection now holds the ids, not the names given.
    EXPECT_EQ(selection_, want);
    const std::string markers_path = Format("/api/projects/%v/branch/%v/snapshots/%v/markers",
                                            want.project, want.branch, want.snapshot);
    // The snapshot has no markers, so no trace or file request follows the three listing requests.
    EXPECT_EQ(server_.Order(),
              (std::vector<std::string>{
                  "GET /api/projects",
                  Format("GET /api/projects/%v/branch/%v/snapshots", want.project, want.branch),
                  "GET " + markers_path}));
  }
}

TEST_F(FetcherTest, FetchAgainAsksForTheSnapshotResolvedFirst) {
  PromptDataFetcher fetcher = NewPromptDataFetcher(
      conn_, PromptDataFetcherOptions{}.WithFetchFrom({"Proj", "main", "", "*,*,*"}));
  ASSERT_TRUE(fetcher.Fetch(Context::Background()));
  // After the first Fetch the selection holds "s2". The new snapshot is now the branch's last, but
  // the second Fetch keeps "s2", since it is neither empty nor "@last".
  server_.AddSnapshot("b1", {.id = "s9", .name = "newer"});
  server_.ClearRequests();
  ASSERT_TRUE(fetcher.Fetch(Context::Background()));
  EXPECT_EQ(Requests("/markers").at(0).path, "/api/projects/p1/branch/b1/snapshots/s2/markers");
}

TEST_F(FetcherTest, EveryRequestCarriesTheBearerTokenAndNothingElse) {
  server_.AddMarker("s2", MakeMarker("m1", "NULL", "a.c", 2));
  server_.AddSnapshotFile("s2", "a.c", NumberedFile(3));
  ASSERT_TRUE(Fetch({"Proj", "main", "", "*,*,*"}));
  const std::vector<RecordedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);  // projects, snapshots, markers, trace, file
  for (const RecordedRequest& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "GET");
    // Every path, the file download included, lies under /api/projects.
    EXPECT_TRUE(r.target.starts_with("/api/projects"));
    EXPECT_EQ(r.Header("authorization"), "Bearer tok");
    EXPECT_EQ(r.raw_query, "");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(FetcherTest, WithoutALoginNothingReachesTheServer) {
  conn_.authenticated = false;  // the base URL is not used then
  Result<PromptData> data = Fetch({"Proj", "main", "", "*,*,*"});
  ASSERT_FALSE(data);
  EXPECT_THAT(data.error().Message(), HasSubstr("failed to request projects "));
  // No response arrived, so the reply excerpt is absent and the message ends in "<nil>".
  EXPECT_TRUE(data.error().Message().ends_with(" <nil>"));
  EXPECT_TRUE(server_.None());
}

TEST_F(FetcherTest, MarkerPatternMustHaveThreePartsBeforeTheMarkersRequest) {
  // These split into one, one, two, four and four parts: "" has no comma and ",,," has three.
  for (const char* pattern : {"", "NULL", "NULL,*", "NULL,*,*,*", ",,,"}) {
    SCOPED_TRACE(pattern);
    server_.ClearRequests();
    Result<PromptData> data = Fetch({"Proj", "main", "", pattern});
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().Message(), kPatternError);
    // Only the two resolution requests ran; the markers list was never asked for.
    EXPECT_EQ(server_.Order(),
              (std::vector<std::string>{"GET /api/projects",
                                        "GET /api/projects/p1/branch/b1/snapshots"}));
  }
}

TEST_F(FetcherTest, PatternSelectsByClassFileAndLine) {
  server_.AddMarker("s2", MakeMarker("m1", "NULL", "src/a.c", 5));
  server_.AddMarker("s2", MakeMarker("m2", "LEAK", "src/a.c", 10));
  server_.AddMarker("s2", MakeMarker("m3", "NULL", "lib/b.c", 19));
  server_.AddMarker("s2", MakeMarker("m4", "NULLX", "src/a.h", 20));
  server_.AddMarker("s2", MakeMarker("m5", "LEAK", "src/a.c", 1));
  struct Case {
    const char* pattern;
    std::vector<std::string> kept;  // their messages, in list order
  };
  const Case cases[] = {
      {"*,*,*", {"msg of m1", "msg of m2", "msg of m3", "msg of m4", "msg of m5"}},
      {"NULL,*,*", {"msg of m1", "msg of m3"}},
      {"NULL*,*,*", {"msg of m1", "msg of m3", "msg of m4"}},
      {"*,*,1?", {"msg of m2", "msg of m3"}},
      {"*,src/*.c,*", {"msg of m1", "msg of m2", "msg of m5"}},
      {"*,*,1", {"msg of m5"}},
      {"null,*,*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    server_.ClearRequests();
    Result<PromptData> data = Fetch({"Proj", "main", "", c.pattern});
    ASSERT_TRUE(data) << data.error().Message();
    EXPECT_EQ(Messages(*data), c.kept);
    // A trace request for each kept marker only; no file of a dropped one.
    EXPECT_EQ(Requests("/trace").size(), c.kept.size());
    // With nothing kept, only the projects, snapshots and markers requests were made.
    if (c.kept.empty()) {
      EXPECT_THAT(data->code, IsEmpty());
      EXPECT_EQ(server_.Requests().size(), 3u);
    }
  }
}

TEST_F(FetcherTest, TraceRequestReplacesTheListedTracesAndTheirFilesAreCut) {
  formats::Marker m = MakeMarker("m1", "NULL", "a.c", 5);
  // This trace comes with the listed marker and must be replaced by the trace endpoint's reply.
  m.traces = {MakeTrace("listed", {Location("a.c", 1, "from the list")})};
  server_.AddMarker("s2", m);
  server_.SetMarkerTraces("s2", "m1",
                          {MakeTrace("alloc", {Location("b.c", 3, "allocated"),
                                               Location("spec.h", 2, "spec", /*spec=*/true)}),
                           MakeTrace("use", {Location("a.c", 5, "used here")})});
  server_.AddSnapshotFile("s2", "a.c", NumberedFile(8));
  server_.AddSnapshotFile("s2", "b.c", NumberedFile(4));
  server_.AddSnapshotFile("s2", "spec.h", NumberedFile(4));

  PromptDataFetcherOptions options;
  options.WithCodeSize(2);
  options.max_parallel = 1;  // so that a.c is not asked for twice at once
  Result<PromptData> data = Fetch({"Proj", "main", "", "*,*,*"}, options);
  ASSERT_TRUE(data) << data.error().Message();
  ASSERT_EQ(data->markers.size(), 1u);
  const formats::MarkerFull& got = data->markers[0];
  ASSERT_EQ(got.traces.size(), 2u);
  EXPECT_EQ(got.traces[0].role, "alloc");
  EXPECT_EQ(got.traces[0].locations.at(0),
            (formats::MarkerFull::Location{"b.c", "", 3, 0, false, "allocated"}));
  EXPECT_TRUE(got.traces[0].locations.at(1).spec);
  EXPECT_EQ(got.traces[1].role, "use");

  // The marker's window, a window for b.c:3, none for the location whose
  // `spec` member is true; the location on the marker's own line shares its window.
  ASSERT_EQ(data->code.size(), 2u);
  const CodeData& own = data->code.at(CodeKey("a.c", 5));
  EXPECT_EQ(own.lines, (std::vector<int64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(own.code_at_line, "line 5");
  const CodeData& trace = data->code.at(CodeKey("b.c", 3));
  EXPECT_EQ(trace.code, (std::vector<std::string>{"line 1", "line 2", "line 3", "line 4"}));
  EXPECT_EQ(trace.location, 3u);
  // One download per file; spec.h is never requested because its only location is marked spec.
  EXPECT_EQ(FileRequests("a.c"), 1u);
  EXPECT_EQ(FileRequests("b.c"), 1u);
  EXPECT_EQ(FileRequests("spec.h"), 0u);
}

TEST_F(FetcherTest, WithoutTraceCodeTracesAreKeptButTheirFilesAreNotFetched) {
  server_.AddMarker("s2", MakeMarker("m1", "NULL", "a.c", 5));
  server_.SetMarkerTraces("s2", "m1", {MakeTrace("alloc", {Location("b.c", 3, "allocated")})});
  server_.AddSnapshotFile("s2", "a.c", NumberedFile(8));
  server_.AddSnapshotFile("s2", "b.c", NumberedFile(4));
  PromptDataFetcherOptions options;
  options.WithTraces(TraceCode::kLeaveOut);
  Result<PromptData> data = Fetch({"Proj", "main", "", "*,*,*"}, options);
  ASSERT_TRUE(data) << data.error().Message();
  ASSERT_EQ(data->markers.at(0).traces.size(), 1u);
  EXPECT_EQ(data->markers[0].traces[0].locations.at(0).info, "allocated");
  // The trace location keeps its info, but with kLeaveOut no download task is made for it, so only
  // the marker's window exists.
  EXPECT_EQ(data->code.size(), 1u);
  EXPECT_TRUE(data->code.contains(CodeKey("a.c", 5)));
  EXPECT_EQ(FileRequests("b.c"), 0u);
}

TEST_F(FetcherTest, FailedRequestsNameTheErrorAndTheReply) {
  struct Case {
    const char* name;
    const char* path_regex;
    Fault fault;
    const char* error;  // the error's text (a prefix when it ends in "...")
    const char* log;    // expected in the log
  };
  // A bad status gives no transport error, so the first value prints "<nil>" and the second the
  // trimmed body ("  broken \n" becomes "broken"). For the deep nesting the decoder's error comes
  // first, then the excerpt starting with "{". A cut connection has a transport error but no
  // reply, so the trace message starts with "<nil>".
  const Case cases[] = {
      {"projects refused", "/api/projects", Fault{.status = 500, .body = "  broken \n"},
       "failed to request projects <nil> broken", "Failed to request projects <nil> broken"},
      {"snapshots refused", "/api/projects/p1/branch/b1/snapshots",
       Fault{.status = 403, .body = "{\"status\":\"no\"}"},
       "failed to request snapshots <nil> {\"status\":\"no\"}", "Failed to request snapshots"},
      {"markers refused", ".*/markers", Fault{.status = 404, .body = "gone"},
       "failed to request markers <nil> gone", "Failed to request markers <nil> gone"},
      {"markers not JSON", ".*/markers", Fault{.body_fault = Fault::Body::kInvalidJson},
       "failed to request markers ...", "Failed to request markers"},
      {"markers nested too deeply", ".*/markers",
       Fault{.body = R"({"result":[{"id":"m1","review":)" + std::string(200000, '[') +
                     std::string(200000, ']') + "}]}"},
       "failed to request markers json: nested deeper than 256 levels {...",
       "Failed to request markers json: nested deeper than 256 levels"},
      // The trace request gives the reply first, then the error.
      {"trace refused", ".*/m2/trace", Fault{.status = 500, .body = "nope"},
       "failed to request marker trace nope <nil>", ""},
      {"trace cut off", ".*/m2/trace", Fault{.close_connection = true},
       "failed to request marker trace <nil> ...", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    // A fresh server per case, so that each fault applies alone.
    server.AddToken("tok").AddProject("p1", "Proj").AddBranch("p1", "b1", "main");
    server.AddSnapshot("b1", {.id = "s2", .name = "second"});
    for (const char* id : {"m1", "m2", "m3"})
      server.AddMarker("s2", MakeMarker(id, "NULL", "a.c", 1));
    // Registers the fault before Start, so it applies from the first request.
    server.Inject("GET", c.path_regex, c.fault).Start();
    net::AuthValues conn;
    conn.authenticated = true;
    conn.base_url = server.Url();
    conn.token = "tok";
    CapturedLog log;
    Result<PromptData> data =
        NewPromptDataFetcher(
            conn, PromptDataFetcherOptions{}.WithFetchFrom({"Proj", "main", "", "*,*,*"}))
            .Fetch(Context::Background());
    ASSERT_FALSE(data);
    const std::string want = c.error;
    // A trailing "..." marks an expected prefix; the real message must be longer, carrying the
    // error or excerpt text after it.
    if (want.ends_with("...")) {
      EXPECT_THAT(data.error().Message(), ::testing::StartsWith(want.substr(0, want.size() - 3)));
      EXPECT_GT(data.error().Message().size(), want.size());
    } else {
      EXPECT_EQ(data.error().Message(), want);
    }
    EXPECT_THAT(log.Text(), HasSubstr(c.log));
    if (std::string_view(c.name).starts_with("trace")) {
      // The other trace requests still ran, and no file was asked for.
      std::vector<std::string> traces;
      for (const RecordedRequest& r : server.Requests())
        if (r.path.ends_with("/trace")) traces.push_back(r.segments[8]);
      std::sort(traces.begin(), traces.end());
      EXPECT_THAT(traces, ElementsAre("m1", "m2", "m3"));
      // Six requests: projects, snapshots, markers and the three traces; Fetch returned before any
      // file task ran.
      EXPECT_EQ(server.Requests().size(), 6u);
    }
  }
}

TEST_F(FetcherTest, MarkerWhoseFileIsMissingStaysWithoutAWindow) {
  server_.AddMarker("s2", MakeMarker("m1", "NULL", "gone.c", 3));
  server_.AddMarker("s2", MakeMarker("m2", "LEAK", "a.c", 2));
  server_.AddMarker("s2", MakeMarker("m3", "LEAK", "empty.c", 1));
  server_.SetMarkerTraces("s2", "m2", {MakeTrace("t", {Location("lost.h", 4, "freed")})});
  server_.AddSnapshotFile("s2", "a.c", NumberedFile(3));
  // empty.c downloads fine but has no lines, so like a missing file it gets no window.
  server_.AddSnapshotFile("s2", "empty.c", "");
  CapturedLog log;
  Result<PromptData> data = Fetch({"Proj", "main", "", "*,*,*"});
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_THAT(Messages(*data), ElementsAre("msg of m1", "msg of m2", "msg of m3"));
  // Only a.c:2 has a window: gone.c is missing, empty.c has no lines and the trace location's
  // lost.h is missing.
  ASSERT_EQ(data->code.size(), 1u);
  EXPECT_TRUE(data->code.contains(CodeKey("a.c", 2)));
  // Three lines per missing file: the download, the cache and the task.
  const std::string text = log.Text();
  // The download logs "<nil>" because the server's reply carried no transport error.
  EXPECT_THAT(text, HasSubstr("Failed to get file content for gone.c <nil>"));
  EXPECT_THAT(text, HasSubstr("Cannot fetch content for gone.c : failed to get file content for "
                              "gone.c <nil>"));
  EXPECT_THAT(text, HasSubstr("Failed to get content for file gone.c skip marker NULL:3, cannot "
                              "fetch content for gone.c : failed to get file content for gone.c "
                              "<nil>"));
  EXPECT_THAT(text, HasSubstr("Failed to get content for file lost.h skip marker trace location "
                              "freed, cannot fetch content for lost.h"));
  // The count is logged before filtering, so it covers all listed markers.
  EXPECT_THAT(text, HasSubstr("Fetched 3 markers, applying filter"));
  EXPECT_THAT(text, HasSubstr("Resolved context to snapshot s2"));
}

TEST_F(FetcherTest, IdsAndPathsArePercentEncodedInTheRequestTarget) {
  // Ids and names containing "/", space, "?" and "#" must each travel as a single escaped segment.
  server_.AddProject("p/1", "Odd").AddBranch("p/1", "b 1", "br?");
  server_.AddSnapshot("b 1", {.id = "s#1", .name = "snap"});
  formats::Marker m = MakeMarker("m/1?", "NULL", "dir with space/a#b?c%d.c", 2);
  server_.AddMarker("s#1", m);
  server_.SetMarkerTraces("s#1", "m/1?", {MakeTrace("t", {Location("../up.c", 1, "up")})});
  server_.AddSnapshotFile("s#1", "dir with space/a#b?c%d.c", NumberedFile(3));
  server_.AddSnapshotFile("s#1", "../up.c", NumberedFile(1));
  Result<PromptData> data = Fetch({"Odd", "br?", "snap", "*,*,*"});
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(data->code.size(), 2u);
  std::vector<std::string> targets;
  for (const RecordedRequest& r : server_.Requests()) targets.push_back(r.target);
  // EscapeSegment turns "/" into %2F, space into %20 and "#" into %23.
  const std::string snap = "/api/projects/p%2F1/branch/b%201/snapshots/s%231";
  // Unordered because trace and file requests run in parallel. File paths keep their "/"
  // separators, escape "#", "?" and "%" as %23, %3F and %25, and turn ".." into %2E%2E.
  EXPECT_THAT(targets, ::testing::UnorderedElementsAre(
                           "/api/projects", "/api/projects/p%2F1/branch/b%201/snapshots",
                           snap + "/markers", snap + "/markers/m%2F1%3F/trace",
                           snap + "/files/$dir%20with%20space/a%23b%3Fc%25d.c",
                           snap + "/files/$%2E%2E/up.c"));
}

TEST_F(FetcherTest, AtMostOneRequestPerProcessorAtOnce) {
  const int processors = ProcessorCount();
  // Three times as many markers as processors, plus one, so tasks outnumber workers in both
  // parallel groups.
  const int markers = 3 * processors + 1;
  for (int i = 0; i < markers; ++i) {
    const std::string file = Format("f%v.c", i);
    server_.AddMarker("s2", MakeMarker(Format("m%v", i), "NULL", file, 1));
    server_.AddSnapshotFile("s2", file, "x\n");
  }
  // The delay keeps requests in flight long enough to overlap, so MaxInFlight shows the real
  // bound.
  const Fault slow{.delay = std::chrono::milliseconds(60)};
  server_.Inject("GET", ".*/trace", slow).Inject("GET", ".*/files/.*", slow);
  Result<PromptData> data = Fetch({"Proj", "main", "", "*,*,*"});
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(data->markers.size(), static_cast<size_t>(markers));
  EXPECT_EQ(data->code.size(), static_cast<size_t>(markers));
  // The default max_parallel of 0 means one worker per processor.
  EXPECT_LE(server_.MaxInFlight(), processors);
  // With one processor there can be no overlap, so the lower bound is only checked on larger
  // machines.
  if (processors > 1) {
    EXPECT_GT(server_.MaxInFlight(), 1);
  }
}

TEST_F(FetcherTest, EachFileIsDownloadedOnceWhenDownloadsRunOneAtATime) {
  // Two markers on one line share one entry; every marker traces through
  // b.c and back to the marked line of a.c, whose window it reuses.
  const std::pair<const char*, uint32_t> markers[] = {{"m1", 2}, {"m2", 4}, {"m3", 4}};
  for (const auto& [id, line] : markers) {
    server_.AddMarker("s2", MakeMarker(id, "NULL", "a.c", line));
    server_.SetMarkerTraces(
        "s2", id, {MakeTrace("t", {Location("b.c", 1, "in b"), Location("a.c", line, "back")})});
  }
  server_.AddSnapshotFile("s2", "a.c", NumberedFile(6));
  server_.AddSnapshotFile("s2", "b.c", NumberedFile(6));
  PromptDataFetcherOptions options;
  // One worker makes the downloads sequential, so each file is cached before the next task for it
  // looks it up.
  options.max_parallel = 1;
  Result<PromptData> data = Fetch({"Proj", "main", "", "*,*,*"}, options);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(FileRequests("a.c"), 1u);
  EXPECT_EQ(FileRequests("b.c"), 1u);
  // Three keys: a.c:2, a.c:4 (shared by m2, m3 and the "back" locations) and b.c:1.
  ASSERT_EQ(data->code.size(), 3u);
  EXPECT_EQ(data->code.at(CodeKey("a.c", 4)).location, 4u);
  EXPECT_EQ(data->code.at(CodeKey("b.c", 1)).lines, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
}

TEST(ContentStoreTest, SplitsAtLineFeeds) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  // A final line feed adds no empty line, but a lone "\n" is one empty line; a carriage return is
  // dropped only right before a line feed.
  const Case cases[] = {
      {"empty", "", {}},
      {"one line feed", "\n", {""}},
      {"final line feed", "a\nb\n", {"a", "b"}},
      {"tail without line feed", "a\nb", {"a", "b"}},
      {"carriage return before a line feed", "a\r\nb\r\n", {"a", "b"}},
      {"carriage return inside a line", "a\rb\n", {"a\rb"}},
      {"empty lines", "\n\nc\n", {"", "", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentStore::SplitLines(c.content), c.lines);
  }
}

TEST(ContentStoreTest, LineTooLongEndsTheSplit) {
  // With max_line 8 the twenty x's stop the split, so "ef" after them is lost as well.
  EXPECT_THAT(ContentStore::SplitLines("ab\ncd\n" + std::string(20, 'x') + "\nef\n", 8),
              ElementsAre("ab", "cd"));
}

TEST(ContentStoreTest, CachesSuccessesOnlyAndKeepsTheFirstStoredList) {
  ContentStore store;
  int calls = 0;
  const ContentStore::Download ok = [&calls](const Context&, std::string_view path) {
    ++calls;
    return Result<std::string>(std::string(path) + " 1\n" + std::string(path) + " 2\n");
  };
  const ContentStore::Download failing = [&calls](const Context&, std::string_view) {
    ++calls;
    return Result<std::string>(Fail("no route"));
  };
  EXPECT_THAT(store.Get("a.c"), IsEmpty());
  ASSERT_THAT(store.GetOrFetch(Context::Background(), "a.c", ok).value(),
              ElementsAre("a.c 1", "a.c 2"));
  ASSERT_TRUE(store.GetOrFetch(Context::Background(), "a.c", failing));  // cached: not called
  // Only the first download ran; the second call was served from the cache.
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(store.Get("a.c"), ElementsAre("a.c 1", "a.c 2"));

  CapturedLog log;
  Result<std::vector<std::string>> missing =
      store.GetOrFetch(Context::Background(), "b.c", failing);
  ASSERT_FALSE(missing);
  // The %w in GetOrFetch keeps the download's error as the cause that Cause returns.
  EXPECT_EQ(missing.error().Message(), "cannot fetch content for b.c : no route");
  ASSERT_NE(missing.error().Cause(), nullptr);
  EXPECT_EQ(missing.error().Cause()->Message(), "no route");
  EXPECT_THAT(log.Text(), HasSubstr("Cannot fetch content for b.c : no route"));
  // A failure is not cached: the next call downloads again.
  EXPECT_TRUE(store.GetOrFetch(Context::Background(), "b.c", ok));
  // Three calls: the first successful download, the failed one for b.c and this retry.
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(store.Get("b.c"), ElementsAre("b.c 1", "b.c 2"));
}

}  // namespace
}  // namespace rv::report
