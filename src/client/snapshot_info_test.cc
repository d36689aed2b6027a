/*
 * Tests Reviewer's snapshot functions against a loopback HTTP server that serves a fixed tree of
 * projects, branches and snapshots, one markers reply per snapshot path, and generated links. The
 * fixture records every request, so tests can count and inspect what the client asked. The routes
 * read fixture members that a test sets before it creates a Reviewer. The cases cover branch
 * selection by pair, the snapshot options and their filters, escaping of ids in paths, the bounded
 * and cancellable markers pool, link keys and the link map, and the file written by
 * Reviewer::Invariants.
 */
#include "client/snapshot_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/parallel.h"
#include "client/requests.h"
#include "client/reviewer.h"
#include "support/loopback_server.h"
#include "support/temp_folder.h"

namespace rv::client {
namespace {

using test_support::LoopbackServer;
using test_support::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;

// Two projects. Alpha (p1) has the branches master (b1) and dev (b2), Beta
// (p2) has master (b3) and Ветка (b4). s5 has no container entry, s6 sits on
// a branch whose project is unknown, s7 on a branch whose record is null.
constexpr std::string_view kFullProjects = R"({
  "status": "ok",
  "result": {
    "projects": {
      "p1": {"id": "p1", "name": "Alpha"},
      "p2": {"id": "p2", "name": "Beta"}
    },
    "branches": {
      "b1": {"id": "b1", "name": "master"},
      "b2": {"id": "b2", "name": "dev"},
      "b3": {"id": "b3", "name": "master"},
      "b4": {"id": "b4", "name": "Ветка"},
      "b5": {"id": "b5", "name": "orphan"},
      "b6": null
    },
    "snapshots": {
      "s1": {"id": "s1", "name": "Nightly", "buildObject": "app"},
      "s2": {"id": "s2", "name": "Release 1"},
      "s3": {"id": "s3", "name": "Dev Build"},
      "s4": {"id": "s4", "name": "Other"},
      "s5": {"id": "s5", "name": "Nightly"},
      "s6": {"id": "s6", "name": "Nightly"},
      "s7": {"id": "s7", "name": "Nightly"},
      "s8": {"id": "s8", "name": "Ветка 1"}
    },
    "container": {
      "s1": "b1", "s2": "b1", "s3": "b2", "s4": "b3", "s6": "b5", "s7": "b6", "s8": "b4",
      "b1": "p1", "b2": "p1", "b3": "p2", "b4": "p2", "b6": "p1"
    }
  }
})";

// The invariants of each snapshot's warnings, in the server's order.
const std::map<std::string, std::vector<std::string>> kMarkers = {
    {"s1", {"i1", "i2"}}, {"s2", {"i3", "i2"}}, {"s3", {"i4"}}, {"s4", {"i5"}},
    {"s5", {"i6"}},       {"s6", {"i6"}},       {"s7", {"i6"}}, {"s8", {}},
};

// Builds a markers envelope with one marker per invariant and the members id, line and file
// besides "invariant", so the client's read of only "invariant" has other members to skip; {"i1"}
// gives result [{"id":"m-i1","invariant":"i1","line":3,"file":"a.c"}].
std::string MarkersReply(const std::vector<std::string>& invariants) {
  Json result = Json::array();
  for (const auto& inv : invariants) {
    result.push_back({{"id", "m-" + inv}, {"invariant", inv}, {"line", 3}, {"file", "a.c"}});
  }
  return Json{{"status", "ok"}, {"result", result}}.dump();
}

// Ids in listing order, so comparisons check the order as well as the members.
std::vector<std::string> Ids(const engine::SnapshotList& listing) {
  std::vector<std::string> ids;
  for (const auto& s : listing.snapshots()) ids.push_back(s.id());
  return ids;
}

// Copies the listing's invariants map into an ordered std::map, so it compares equal to
// ExpectedLists whatever order the map iterates in.
std::map<std::string, std::vector<std::string>> InvariantLists(
    const engine::SnapshotList& listing) {
  std::map<std::string, std::vector<std::string>> lists;
  for (const auto& [id, list] : listing.invariants()) {
    lists[id] = {list.invariants().begin(), list.invariants().end()};
  }
  return lists;
}

// What the listing must hold for the given snapshots of the fixture.
std::map<std::string, std::vector<std::string>> ExpectedLists(const std::vector<std::string>& ids) {
  // at() throws for an id that kMarkers lacks, so a case naming an unknown snapshot fails instead
  // of expecting an empty list.
  std::map<std::string, std::vector<std::string>> lists;
  for (const auto& id : ids) lists[id] = kMarkers.at(id);
  return lists;
}

// A review carrying only an invariant, which is the one member the selection filters test.
proto::Review WithInvariant(const std::string& invariant) {
  proto::Review review;
  review.set_invariant(invariant);
  return review;
}

// Fixture that installs a logger writing into log_, registers the project, markers and link
// routes, fills the markers table from kMarkers, and starts the server; TearDown puts the saved
// logger back.
class SnapshotInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // saved_ was initialized from the previous logger before SetUp runs, so replacing it here can
    // be undone; log_ collects the lines that tests search.
    GlobalLogger() = NewLogger({}, {log_});
    auto& s = server_.server();
    // More server threads than the client may use, so that a client which
    // opened more requests at once than allowed would be seen doing so.
    s.new_task_queue = [] {
      // With 4 processors this gives 24 server threads, so the server's own pool never caps the
      // peak that max_in_flight_ records.
      return new httplib::ThreadPool(static_cast<size_t>(4 * ProcessorCount() + 8));
    };
    s.Get("/api/fullprojects",
          server_.Recorded([this](const httplib::Request&, httplib::Response& res) {
            // Status and body are read on each request, so a test changes them before it calls the
            // client.
            res.status = full_projects_status_;
            res.set_content(full_projects_, "application/json");
          }));
    s.Get(R"(/api/projects/.+)",
          server_.Recorded([this](const httplib::Request& req, httplib::Response& res) {
            // A test's own route takes over completely and skips the in-flight counting below.
            if (markers_route_) return markers_route_(req, res);
            // Raises max_in_flight_ to now unless it is already higher; on failure
            // compare_exchange_weak reloads seen, and the loop stops once seen is at least now.
            const int now = ++in_flight_;
            for (int seen = max_in_flight_;
                 now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
            }
            // Holding each reply for 20 ms keeps requests overlapping, so the recorded peak
            // reflects how many the client runs at once.
            if (slow_markers_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --in_flight_;
            // The lookup uses the request target as sent, so a snapshot the table lacks, or a path
            // the client built differently, gets a 404 and fails its request.
            auto it = markers_by_target_.find(req.target);
            if (it == markers_by_target_.end()) {
              res.status = 404;
              return;
            }
            res.set_content(MarkersReply(it->second), "application/json");
          }));
    // One link per asked invariant; "i2" also gets an earlier stale link,
    // which the later one must replace.
    s.Post("/api/generatelink",
           server_.Recorded([](const httplib::Request& req, httplib::Response& res) {
             // Each asked invariant gets one link, but i2 first gets "stale" and then the real
             // link, so the client must keep the later entry of reply.links.
             const Json body = Json::parse(req.body);
             const std::string snapshot = body.value("snapshot_id", "");
             Json links = Json::array();
             for (const auto& inv : body.value("invariants", std::vector<std::string>{})) {
               if (inv == "i2") links.push_back({inv, "stale"});
               links.push_back({inv, "https://web/" + snapshot + "/" + inv});
             }
             res.set_content(Json{{"links", links}}.dump(), "application/json");
           }));
    // Derives each snapshot's path from kFullProjects: s3 is on p1/b2, s4 on p2/b3, s8 on p2/b4,
    // and the rest, including s5, s6 and s7, get p1/b1.
    for (const auto& [id, invariants] : kMarkers) {
      const std::string project = id == "s4" || id == "s8" ? "p2" : "p1";
      const std::string branch = id == "s3" ? "b2" : id == "s4" ? "b3" : id == "s8" ? "b4" : "b1";
      markers_by_target_[MarkersTarget(project, branch, id)] = invariants;
    }
    server_.Start();
  }
  void TearDown() override { GlobalLogger() = saved_; }

  // A Reviewer with a token and this server's URL; NotConnectedAsksNothing shows that an empty
  // token or URL leaves it unconnected.
  Reviewer Connected() {
    Result<Reviewer> reviewer = NewReviewer("tok", server_.Url());
    EXPECT_TRUE(reviewer) << reviewer.error().Message();
    return *std::move(reviewer);
  }

  // Recorded requests with this method and a target beginning with prefix, in arrival order.
  std::vector<RecordedRequest> Seen(std::string_view method, std::string_view prefix) const {
    std::vector<RecordedRequest> seen;
    for (auto& r : server_.Requests()) {
      if (r.method == method && r.target.starts_with(prefix)) seen.push_back(r);
    }
    return seen;
  }
  // Sorted, because the pool sends markers requests in no fixed order.
  std::vector<std::string> MarkersTargets() const {
    std::vector<std::string> targets;
    for (const auto& r : Seen("GET", "/api/projects/")) targets.push_back(r.target);
    std::sort(targets.begin(), targets.end());
    return targets;
  }
  // Plain concatenation with no escaping; tests that need escaped ids pass the segments already
  // escaped.
  static std::string MarkersTarget(std::string_view project, std::string_view branch,
                                   std::string_view snapshot) {
    return "/api/projects/" + std::string(project) + "/branch/" + std::string(branch) +
           "/snapshots/" + std::string(snapshot) + "/markers";
  }

  TrovirLogger saved_ = GlobalLogger();
  std::shared_ptr<StringLogSink> log_ = std::make_shared<StringLogSink>();
  // Where set (before the client runs), answers the markers requests in
  // place of markers_by_target_. Made before the server, so that it outlives
  // a route that is still returning when the test ends.
  LoopbackServer::Handler markers_route_;
  LoopbackServer server_;
  // The default tree; a test may replace it before calling Connected.
  std::string full_projects_{kFullProjects};
  int full_projects_status_ = 200;
  std::map<std::string, std::vector<std::string>> markers_by_target_;
  // Atomic because server threads update these while the test thread reads them afterwards.
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  bool slow_markers_ = false;
  Context ctx_ = Context::Background();
};

// Ids must match exactly, while names match under case folding: "P1" is neither the id p1 nor the
// name Alpha, and "ВЕТКА" folds to "Ветка". A pair matches only when its branch lies in its
// project, so Ветка under Alpha lists nothing. Matching uses any_of over the pairs, so a branch
// named by both pairs is listed once.
TEST_F(SnapshotInfoTest, PairsSelectBranchesByIdExactlyAndByNameIgnoringCase) {
  struct Case {
    const char* name;
    std::vector<ProjectBranch> pairs;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"names", {{"Alpha", "master"}}, {"s1", "s2"}},
      {"names in other case", {{"ALPHA", "Master"}}, {"s1", "s2"}},
      {"ids", {{"p1", "b1"}}, {"s1", "s2"}},
      {"ids in other case name nothing", {{"P1", "B1"}}, {}},
      {"id of project, name of branch", {{"p2", "MASTER"}}, {"s4"}},
      {"cyrillic name folded", {{"beta", "ВЕТКА"}}, {"s8"}},
      {"branch of another project", {{"Alpha", "Ветка"}}, {}},
      {"same branch in both pairs is listed once",
       {{"Alpha", "master"}, {"p1", "b1"}},
       {"s1", "s2"}},
      {"two branches", {{"Alpha", "master"}, {"Beta", "master"}}, {"s1", "s2", "s4"}},
      {"unknown project of a branch, null branch record", {{"", "orphan"}, {"Alpha", ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's record accumulates across cases, so each case looks only at the requests it
    // caused.
    const size_t before = server_.Requests().size();
    Reviewer reviewer = Connected();
    // An empty std::function as selector, which the listing's `selector &&` test skips.
    Result<engine::SnapshotList> listing = reviewer.GetInvariantsBySnapshots(ctx_, c.pairs, {});
    ASSERT_TRUE(listing) << listing.error().Message();
    EXPECT_THAT(Ids(*listing), ElementsAreArray(c.listed));
    EXPECT_EQ(InvariantLists(*listing), ExpectedLists(c.listed));
    // One project request, then one markers request per listed snapshot.
    const std::vector<RecordedRequest> all = server_.Requests();
    const std::vector<RecordedRequest> seen(all.begin() + static_cast<ptrdiff_t>(before),
                                            all.end());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].target, "/api/fullprojects");
    // One project request plus one markers request per listed snapshot; unlisted snapshots cause
    // no request.
    EXPECT_EQ(seen.size(), 1 + c.listed.size());
  }
}

TEST_F(SnapshotInfoTest, ListingEntryCarriesTheRecordsNamesAndIds) {
  Reviewer reviewer = Connected();
  // Pairs given as folded names and as ids; the listing follows key order of the reply's
  // snapshots, so s3 comes before s8.
  Result<engine::SnapshotList> listing =
      reviewer.GetInvariantsBySnapshots(ctx_, {{"alpha", "DEV"}, {"p2", "b4"}}, {});
  ASSERT_TRUE(listing) << listing.error().Message();
  ASSERT_EQ(listing->snapshots_size(), 2);
  const auto& dev = listing->snapshots(0);
  EXPECT_EQ(dev.project().id(), "p1");
  EXPECT_EQ(dev.project().name(), "Alpha");
  EXPECT_EQ(dev.branch().id(), "b2");
  EXPECT_EQ(dev.branch().name(), "dev");
  EXPECT_EQ(dev.id(), "s3");
  EXPECT_EQ(dev.name(), "Dev Build");
  // A snapshot without warnings still has its (empty) list.
  EXPECT_EQ(listing->snapshots(1).id(), "s8");
  // The entry exists because the listing creates each snapshot's list before fetching, and an
  // empty reply then adds nothing to it.
  ASSERT_TRUE(listing->invariants().contains("s8"));
  EXPECT_EQ(listing->invariants().at("s8").invariants_size(), 0);
  EXPECT_THAT(MarkersTargets(),
              ElementsAre(MarkersTarget("p1", "b2", "s3"), MarkersTarget("p2", "b4", "s8")));
}

// The selector runs before the container and branch tests, so it is asked about all eight
// snapshots, including s5 with no container and s4 and s8 on other branches; rejecting s2 drops it
// although its branch matches.
TEST_F(SnapshotInfoTest, SelectorSeesEverySnapshotBeforeTheBranchTests) {
  Reviewer reviewer = Connected();
  std::vector<std::string> asked;
  std::optional<std::string> build_of_s1;
  SnapshotSelector selector = [&](const std::string& id, const std::string&,
                                  const std::optional<std::string>& build,
                                  const std::optional<Time>&) {
    asked.push_back(id);
    if (id == "s1") build_of_s1 = build;
    return id != "s2";
  };
  Result<engine::SnapshotList> listing =
      reviewer.GetInvariantsBySnapshots(ctx_, {{"Alpha", "master"}}, selector);
  ASSERT_TRUE(listing) << listing.error().Message();
  // The order is the key order of the reply's snapshot map.
  EXPECT_THAT(asked, ElementsAre("s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"));
  EXPECT_EQ(build_of_s1, "app");
  EXPECT_THAT(Ids(*listing), ElementsAre("s1"));
  EXPECT_THAT(MarkersTargets(), ElementsAre(MarkersTarget("p1", "b1", "s1")));
}

// Ids holding a space, a slash, dots, "?" and "#". Escaped as %20, %2F, %2E%2E, %3F and %23, each
// stays one path segment; unescaped, "b/1" would add a segment, ".." could step up a level, and
// "?" or "#" would start a query or fragment.
TEST_F(SnapshotInfoTest, IdsAreEscapedAsPathSegments) {
  full_projects_ = R"({"result": {
    "projects": {"p 1": {"id": "p 1", "name": "Spaced"}},
    "branches": {"b/1": {"id": "b/1", "name": "feature/x"}},
    "snapshots": {"..": {"id": "..", "name": "dots"}, "s?1#": {"id": "s?1#", "name": "odd"}},
    "container": {"..": "b/1", "s?1#": "b/1", "b/1": "p 1"}
  }})";
  // Table keys are written escaped because the route looks up the target as sent.
  markers_by_target_[MarkersTarget("p%201", "b%2F1", "%2E%2E")] = {"d1"};
  markers_by_target_[MarkersTarget("p%201", "b%2F1", "s%3F1%23")] = {"q1", "q2"};
  Reviewer reviewer = Connected();
  Result<engine::SnapshotList> listing =
      reviewer.GetInvariantsBySnapshots(ctx_, {{"spaced", "feature/X"}}, {});
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_THAT(MarkersTargets(), ElementsAre(MarkersTarget("p%201", "b%2F1", "%2E%2E"),
                                            MarkersTarget("p%201", "b%2F1", "s%3F1%23")));
  // The listing keeps the ids as the server gave them.
  EXPECT_THAT(Ids(*listing), ElementsAre("..", "s?1#"));
  EXPECT_EQ(listing->snapshots(0).branch().id(), "b/1");
  EXPECT_EQ(InvariantLists(*listing), (std::map<std::string, std::vector<std::string>>{
                                          {"..", {"d1"}}, {"s?1#", {"q1", "q2"}}}));
}

// With 4 processors this lists 13 snapshots, more than three full rounds of the pool, while each
// reply takes 20 ms, so any pool wider than ProcessorCount() would show in the peak.
TEST_F(SnapshotInfoTest, MarkersRequestsRunInABoundedPool) {
  const int processors = ProcessorCount();
  const int snapshots = 3 * processors + 1;
  Json result = {{"projects", {{"p1", {{"id", "p1"}, {"name", "Alpha"}}}}},
                 {"branches", {{"b1", {{"id", "b1"}, {"name", "master"}}}}},
                 {"snapshots", Json::object()},
                 {"container", {{"b1", "p1"}}}};
  std::vector<std::string> ids;
  for (int i = 0; i < snapshots; ++i) {
    // The 1000 offset gives every id the same width, so string key order, which is the listing
    // order, matches the order of ids.
    const std::string id = "x" + std::to_string(1000 + i);
    ids.push_back(id);
    result["snapshots"][id] = {{"id", id}, {"name", id}};
    result["container"][id] = "b1";
    markers_by_target_[MarkersTarget("p1", "b1", id)] = {"inv-" + id};
  }
  full_projects_ = Json{{"result", result}}.dump();
  slow_markers_ = true;
  Reviewer reviewer = Connected();
  Result<engine::SnapshotList> listing =
      reviewer.GetInvariantsBySnapshots(ctx_, {{"Alpha", "master"}}, {});
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_THAT(Ids(*listing), ElementsAreArray(ids));
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(listing->invariants().contains(id));
    EXPECT_THAT(listing->invariants().at(id).invariants(), ElementsAre("inv-" + id));
  }
  EXPECT_EQ(static_cast<int>(MarkersTargets().size()), snapshots);
  // The server allows 4P+8 threads at once, so a peak above P would come from the client.
  EXPECT_LE(max_in_flight_.load(), processors);
}

TEST_F(SnapshotInfoTest, ProjectListFailureIsWrapped) {
  // A 500 status with a body that is not JSON; the error wraps its cause with %w, so Cause() is
  // set, and no markers request follows.
  full_projects_status_ = 500;
  full_projects_ = "down";
  Reviewer reviewer = Connected();
  Result<engine::SnapshotList> listing =
      reviewer.GetInvariantsBySnapshots(ctx_, {{"Alpha", "master"}}, {});
  ASSERT_FALSE(listing);
  EXPECT_THAT(listing.error().Message(), StartsWith("cannot get projects "));
  EXPECT_NE(listing.error().Cause(), nullptr);
  EXPECT_THAT(MarkersTargets(), IsEmpty());
  // The invariants command returns the same error unchanged.
  Result<void> written = reviewer.Invariants(ctx_, {"Alpha", "master"}, "");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), listing.error().Message());
}

// The request pairs Alpha/master and alpha/dev, so only s1, s2 and s3 can be listed. For "names
// ignoring case", NIGHTLY names s1, s5, s6 and s7, but only s1 is listed; the filter draws on the
// listing's invariants, so the source filter passes i1 and i2 and not i6. Other names s4 on Beta's
// master, which makes the source selection non-empty and its filter empty. With kAbsent, an empty
// target selection is allowed, and its filter is built yet passes nothing.
TEST_F(SnapshotInfoTest, SnapshotOptionsSelectAndFilter) {
  struct Case {
    const char* name;
    std::string source, target;
    TargetSide target_side;
    std::vector<std::string> listed;
    std::vector<std::string> source_passes;  // of i1..i6, i9
    std::vector<std::string> target_passes;
  };
  const Case cases[] = {
      {"names ignoring case",
       "NIGHTLY",
       "dev build",
       TargetSide::kPresent,
       {"s1", "s3"},
       {"i1", "i2"},
       {"i4"}},
      {"ids ignoring case", "S2", "s3", TargetSide::kPresent, {"s2", "s3"}, {"i2", "i3"}, {"i4"}},
      {"one snapshot in both selections",
       "nightly",
       "Nightly",
       TargetSide::kPresent,
       {"s1"},
       {"i1", "i2"},
       {"i1", "i2"}},
      // Other (s4) is on Beta's master, outside both pairs: it passes the
      // selection check, but its filter lets no review through.
      {"match outside the branches",
       "other",
       "release 1",
       TargetSide::kPresent,
       {"s2"},
       {},
       {"i2", "i3"}},
      {"no target side", "release 1", "", TargetSide::kAbsent, {"s2"}, {"i2", "i3"}, {}},
  };
  // i9 is held by no snapshot; i5 and i6 are held only by snapshots outside the listing.
  const std::vector<std::string> invariants = {"i1", "i2", "i3", "i4", "i5", "i6", "i9"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Seen("GET", "/api/projects/").size();
    Reviewer reviewer = Connected();
    ReplicateRequest request;
    request.project = "Alpha";
    request.branch = "master";
    request.target_project = "alpha";
    request.target_branch = "dev";
    request.snapshot_filter = {c.source, c.target};
    Result<SnapshotStep> fetched = reviewer.FetchSnapshotInfo(ctx_, request, c.target_side);
    ASSERT_TRUE(fetched) << fetched.error().Message();
    const SnapshotStep& step = *fetched;
    EXPECT_THAT(Ids(step.listing), ElementsAreArray(c.listed));
    EXPECT_EQ(InvariantLists(step.listing), ExpectedLists(c.listed));
    // Snapshots the selector rejects get no markers request.
    EXPECT_EQ(Seen("GET", "/api/projects/").size() - before, c.listed.size());
    ASSERT_NE(step.source_filter, nullptr);
    ASSERT_NE(step.target_filter, nullptr);
    std::vector<std::string> source_passes, target_passes;
    for (const auto& inv : invariants) {
      if (step.source_filter->Match(ctx_, WithInvariant(inv))) source_passes.push_back(inv);
      if (step.target_filter->Match(ctx_, WithInvariant(inv))) target_passes.push_back(inv);
    }
    EXPECT_EQ(source_passes, c.source_passes);
    EXPECT_EQ(target_passes, c.target_passes);
    // The installed snapshot information serves the same listing.
    ASSERT_NE(reviewer.SnapshotInfo(), nullptr);
    EXPECT_THAT(Ids(reviewer.SnapshotInfo()->Listing()), ElementsAreArray(c.listed));
  }
  const std::string log = log_->Text();
  EXPECT_THAT(log, HasSubstr("Requesting snapshot information from server"));
  EXPECT_THAT(log, HasSubstr("Creating snapshot filters"));
}

// Without options no selector is set, both pairs are listed (master by names, dev by ids p1/b2),
// both filters stay null, and GetSnapshots("i2") finds s1 and s2, the two snapshots whose markers
// hold i2.
TEST_F(SnapshotInfoTest, WithoutSnapshotOptionsBothBranchesAreListedAndNothingIsFiltered) {
  Reviewer reviewer = Connected();
  ReplicateRequest request;
  request.project = "Alpha";
  request.branch = "master";
  request.target_project = "p1";
  request.target_branch = "b2";
  Result<SnapshotStep> fetched = reviewer.FetchSnapshotInfo(ctx_, request, TargetSide::kPresent);
  ASSERT_TRUE(fetched) << fetched.error().Message();
  const SnapshotStep& step = *fetched;
  EXPECT_THAT(Ids(step.listing), ElementsAre("s1", "s2", "s3"));
  EXPECT_EQ(step.source_filter, nullptr);
  EXPECT_EQ(step.target_filter, nullptr);
  ASSERT_NE(reviewer.SnapshotInfo(), nullptr);
  const engine::SnapshotList* holding = reviewer.SnapshotInfo()->GetSnapshots(ctx_, "i2");
  ASSERT_NE(holding, nullptr);
  EXPECT_THAT(Ids(*holding), ElementsAre("s1", "s2"));
  EXPECT_THAT(log_->Text(), HasSubstr("Requesting snapshot information from server"));
  // The filter line is logged only when a snapshot option is given.
  EXPECT_THAT(log_->Text(), Not(HasSubstr("Creating snapshot filters")));
}

// An empty token or URL gives a Reviewer that is not connected. Listing returns empty before any
// request, the snapshot step without options returns null filters, and GetHrefs returns an empty
// map, so the server sees nothing across both cases.
TEST_F(SnapshotInfoTest, NotConnectedAsksNothing) {
  struct Case {
    const char* name;
    std::string token, url;
  };
  const Case cases[] = {{"no token", "", server_.Url()}, {"no URL", "tok", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Reviewer> made = NewReviewer(c.token, c.url);
    ASSERT_TRUE(made) << made.error().Message();
    Reviewer& reviewer = *made;
    ASSERT_FALSE(reviewer.Connected());
    Result<engine::SnapshotList> listing =
        reviewer.GetInvariantsBySnapshots(ctx_, {{"Alpha", "master"}}, {});
    ASSERT_TRUE(listing) << listing.error().Message();
    EXPECT_EQ(listing->snapshots_size(), 0);
    EXPECT_EQ(listing->invariants_size(), 0);

    ReplicateRequest request;
    request.project = "Alpha";
    request.branch = "master";
    Result<SnapshotStep> fetched = reviewer.FetchSnapshotInfo(ctx_, request, TargetSide::kPresent);
    ASSERT_TRUE(fetched) << fetched.error().Message();
    const SnapshotStep& step = *fetched;
    EXPECT_EQ(step.listing.snapshots_size(), 0);
    EXPECT_EQ(step.source_filter, nullptr);
    EXPECT_EQ(step.target_filter, nullptr);
    ASSERT_NE(reviewer.SnapshotInfo(), nullptr);
    // An empty listing holds no snapshot for any invariant, so the lookup gives null.
    EXPECT_EQ(reviewer.SnapshotInfo()->GetSnapshots(ctx_, "i1"), nullptr);
    EXPECT_THAT(reviewer.GetHrefs(ctx_, &step.listing).value(), IsEmpty());
  }
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

// Where the snapshot step cannot go on it returns a fatal error whose
// message is the fatal line's; a failed markers request keeps its own.
TEST_F(SnapshotInfoTest, FailuresOfTheSnapshotStepAreFatal) {
  // A project-listing failure is not fatal on its own, so FetchSnapshotInfo wraps it as "Cannot
  // get snapshot information: ..."; the markers failure is fatal already and keeps "Failed to
  // process request ...".
  struct Case {
    const char* name;
    std::array<std::string, 2> snapshot_filter;
    TargetSide target_side;
    int full_projects_status;
    bool markers_missing;
    std::string message_start;
  };
  const Case cases[] = {
      {"project listing",
       {"", ""},
       TargetSide::kPresent,
       500,
       false,
       "Cannot get snapshot information: cannot get projects "},
      {"markers", {"", ""}, TargetSide::kPresent, 200, true, "Failed to process request "},
      {"no source snapshot",
       {"nope", "s3"},
       TargetSide::kPresent,
       200,
       false,
       "Source snapshot is not found or empty"},
      {"no target snapshot",
       {"s1", "nope"},
       TargetSide::kPresent,
       200,
       false,
       "Target snapshot is not found or empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the status, so a 500 left by one case does not carry into the next.
    full_projects_status_ = c.full_projects_status;
    // Copied so the case can remove an entry, and restored right after the call so the next case
    // starts from the full table.
    const auto saved = markers_by_target_;
    // Without its entry, s2's request on p1/b1 gets a 404, and that fails the markers fetch.
    if (c.markers_missing) markers_by_target_.erase(MarkersTarget("p1", "b1", "s2"));
    Reviewer reviewer = Connected();
    ReplicateRequest request;
    request.project = "Alpha";
    request.branch = "master";
    request.target_project = "alpha";
    request.target_branch = "dev";
    request.snapshot_filter = c.snapshot_filter;
    Result<SnapshotStep> step = reviewer.FetchSnapshotInfo(ctx_, request, c.target_side);
    markers_by_target_ = saved;
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().Kind(), ErrorKind::kFatal);
    EXPECT_THAT(step.error().Message(), StartsWith(c.message_start));
  }
}

// After the first failed markers request no further one is started and
// those in flight are dropped: the fatal error does not leave the pool
// working through the rest. The first request to arrive fails once as many
// are in flight as the client runs at once, and every other one is held
// until the client drops it; so, under any load, exactly one request per
// processor is ever seen, and a client that went on after the failure would
// ask for the rest.
TEST_F(SnapshotInfoTest, FailedMarkersRequestStopsTheOthers) {
  const int processors = ProcessorCount();
  const int snapshots = 3 * processors + 1;
  Json result = {{"projects", {{"p1", {{"id", "p1"}, {"name", "Alpha"}}}}},
                 {"branches", {{"b1", {{"id", "b1"}, {"name", "master"}}}}},
                 {"snapshots", Json::object()},
                 {"container", {{"b1", "p1"}}}};
  // The markers table is left empty; markers_route_ answers every request.
  for (int i = 0; i < snapshots; ++i) {
    const std::string id = "x" + std::to_string(1000 + i);
    result["snapshots"][id] = {{"id", id}, {"name", id}};
    result["container"][id] = "b1";
  }
  full_projects_ = Json{{"result", result}}.dump();
  // Both waits end a broken client's run rather than hang it. Neither is
  // reached by a sound one, even on a loaded machine: its requests all start
  // at once, and it drops the held ones at its next progress check, which
  // comes within a second.
  static constexpr auto kArrivalLimit = std::chrono::seconds(30);
  static constexpr auto kHoldLimit = std::chrono::seconds(30);
  // Shared with the routes, which may still be returning when the test ends.
  struct Gate {
    // mu guards arrived and kept; through arrivals the first request waits for the others to
    // arrive.
    std::mutex mu;
    std::condition_variable arrivals;
    int arrived = 0;
    int kept = 0;  // held requests the client did not drop within kHoldLimit
  };
  // Shared with the route through the capture, so the gate lives as long as any route thread still
  // holds it.
  auto gate = std::make_shared<Gate>();
  markers_route_ = [this, gate, processors](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(gate->mu);
    // The first arrival waits, with mu released, until processors requests count as arrived, its
    // own included, and only then fails with a 404; so the failure comes while the pool is full.
    if (++gate->arrived == 1) {
      gate->arrivals.notify_all();
      gate->arrivals.wait_for(lock, kArrivalLimit, [&] { return gate->arrived >= processors; });
      res.status = 404;
      return;
    }
    // Wakes the first request so it rechecks the count.
    gate->arrivals.notify_all();
    // Once a client has kept a held request, the ones after it are answered
    // at once: it goes through them all, and the count below shows it.
    if (gate->kept == 0) {
      lock.unlock();
      if (server_.WaitForClientToLeave(req, kHoldLimit)) return;
      lock.lock();
      ++gate->kept;
    }
    // Once kept is above zero, later requests skip the hold and get a reply at once.
    res.set_content(MarkersReply({"inv"}), "application/json");
  };
  Reviewer reviewer = Connected();
  Result<engine::SnapshotList> listing =
      reviewer.GetInvariantsBySnapshots(ctx_, {{"Alpha", "master"}}, {});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().Kind(), ErrorKind::kFatal);
  EXPECT_THAT(listing.error().Message(), StartsWith("Failed to process request "));
  // Taken so no route is updating kept while it is read.
  std::lock_guard lock(gate->mu);
  // The failing request plus processors − 1 held ones; any request started after the failure would
  // raise this count.
  EXPECT_EQ(static_cast<int>(MarkersTargets().size()), processors);
  EXPECT_EQ(gate->kept, 0) << "held requests the client did not drop";
}

// Each case gives the bytes that are expected to be hashed; the NUL case uses explicit lengths, so
// the embedded zero byte is hashed and does not end the id.
TEST(LinkKeyTest, HashesTheIdFollowedByTheInvariant) {
  const struct {
    std::string_view id, invariant, bytes;
  } cases[] = {
      {"s1", "i1", "s1i1"},
      {"", "", ""},
      {"snap", "", "snap"},
      {"", "inv", "inv"},
      {std::string_view("s\0", 2), "x", std::string_view("s\0x", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(LinkKey(c.id, c.invariant), XXH64(c.bytes.data(), c.bytes.size(), 0));
  }
  // Nothing separates the two parts.
  EXPECT_EQ(LinkKey("s1", "2x"), LinkKey("s12", "x"));
  // The id comes first, so swapping the parts gives the bytes "i1s1" instead of "s1i1".
  EXPECT_NE(LinkKey("s1", "i1"), LinkKey("i1", "s1"));
}

// The pairs list s1 and s2 on Alpha's master and s8 on Beta's Ветка, the last by a lowercase name.
// s9 is added with no invariants entry, so GetHrefs skips it. s8 has an empty list, so it is asked
// about but yields no link.
TEST_F(SnapshotInfoTest, HrefsAskOncePerSnapshotAndKeyLinksBySnapshotAndInvariant) {
  Reviewer reviewer = Connected();
  Result<engine::SnapshotList> listing =
      reviewer.GetInvariantsBySnapshots(ctx_, {{"Alpha", "master"}, {"Beta", "ветка"}}, {});
  ASSERT_TRUE(listing) << listing.error().Message();
  ASSERT_THAT(Ids(*listing), ElementsAre("s1", "s2", "s8"));
  // A listed snapshot without an invariants entry is not asked about.
  auto* extra = listing->add_snapshots();
  extra->set_id("s9");

  Result<LinkMap> got = reviewer.GetHrefs(ctx_, &*listing);
  ASSERT_TRUE(got) << got.error().Message();
  const LinkMap& links = *got;

  // Each body's url member is expected to equal the URL that the Reviewer was created with.
  const std::string url = server_.Url();
  std::vector<std::string> bodies;
  for (const auto& r : Seen("POST", "/api/generatelink")) bodies.push_back(r.body);
  EXPECT_THAT(bodies,
              ElementsAre(R"({"invariants":["i1","i2"],"project_id":"p1","branch_id":"b1",)"
                          R"("snapshot_id":"s1","url":")" +
                              url + R"("})",
                          R"({"invariants":["i3","i2"],"project_id":"p1","branch_id":"b1",)"
                          R"("snapshot_id":"s2","url":")" +
                              url + R"("})",
                          // An empty list is left out.
                          R"({"project_id":"p2","branch_id":"b4","snapshot_id":"s8","url":")" +
                              url + R"("})"));
  // i2 appears under s1 and under s2 with different keys, and each keeps the later real link, not
  // "stale".
  const LinkMap expected = {
      {LinkKey("s1", "i1"), "https://web/s1/i1"},
      {LinkKey("s1", "i2"), "https://web/s1/i2"},
      {LinkKey("s2", "i3"), "https://web/s2/i3"},
      {LinkKey("s2", "i2"), "https://web/s2/i2"},
  };
  EXPECT_EQ(links, expected);
}

TEST_F(SnapshotInfoTest, HrefsOfNoSnapshotsAskNothing) {
  Reviewer reviewer = Connected();
  const engine::SnapshotList empty;
  // An empty listing has no snapshots to walk, and a null listing returns before any request.
  EXPECT_THAT(reviewer.GetHrefs(ctx_, &empty).value(), IsEmpty());
  EXPECT_THAT(reviewer.GetHrefs(ctx_, nullptr).value(), IsEmpty());
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

// folder_ is declared before dir_, so it is built first, and dir_ can read its path.
class InvariantsFileTest : public SnapshotInfoTest {
 protected:
  // Reads the file whole and in binary mode, so a trailing line feed or stray bytes would show in
  // the comparison.
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  test_support::TempFolder folder_{"rv-invariants"};
  const std::filesystem::path dir_ = folder_.path();
};

// The old file of 4000 bytes is longer than the listing, so an exact match shows it was truncated,
// and the text shows two-space indentation with no final line feed.
TEST_F(InvariantsFileTest, WritesTheTwoBlankListingWithoutFinalLineFeed) {
  const std::filesystem::path out = dir_ / "listing.json";
  // An older, longer file is truncated.
  std::ofstream(out) << std::string(4000, 'x');
  Reviewer reviewer = Connected();
  Result<void> written = reviewer.Invariants(ctx_, {"alpha", "dev"}, out.string());
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(Read(out), R"({
  "snapshots": [
    {
      "project": {
        "id": "p1",
        "name": "Alpha"
      },
      "branch": {
        "id": "b2",
        "name": "dev"
      },
      "id": "s3",
      "name": "Dev Build"
    }
  ],
  "invariants": {
    "s3": {
      "invariants": [
        "i4"
      ]
    }
  }
})");
}

TEST_F(InvariantsFileTest, NewFileIsCreatedWithMode0666UnderTheMask) {
  const std::filesystem::path out = dir_ / "new.json";
  // umask returns the old mask, and setting it back leaves the process unchanged; with a mask of
  // 022 the file is expected to have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  Reviewer reviewer = Connected();
  ASSERT_TRUE(reviewer.Invariants(ctx_, {"Alpha", "master"}, out.string()));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(InvariantsFileTest, OutputFailuresAreErrors) {
  Reviewer reviewer = Connected();
  // The directory does not exist, so the open fails, and CannotCreateInvariants shapes the message
  // and keeps the cause.
  const std::string missing = (dir_ / "no-such-dir" / "out.json").string();
  Result<void> created = reviewer.Invariants(ctx_, {"Alpha", "master"}, missing);
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().Message(), StartsWith("cannot create file " + missing + " : "));
  EXPECT_NE(created.error().Cause(), nullptr);

  // A full device accepts the open but not the bytes.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // On Linux, writes to /dev/full fail for lack of space, so the error comes from writing, and it
  // names the path.
  Result<void> full = reviewer.Invariants(ctx_, {"Alpha", "master"}, "/dev/full");
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().Message(), HasSubstr("/dev/full"));
}

}  // namespace
}  // namespace rv::client
