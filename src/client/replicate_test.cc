/*
 * Tests the result object's linking, minimizing and href lookup, and the progress task's logging.
 * The big-list test checks the parallel Minimize against a one-thread walk over random lists. The
 * progress test feeds each case's done counts through the hand-over into a string sink and reads
 * back the "Processed" lines.
 */
#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "client/cli_result.h"
#include "client/progress_task.h"
#include "client/snapshot_info.h"

namespace rv::client {
namespace {

// Builds a review with only an id and an invariant; the invariant serves as a readable label in
// the checks.
engine::ReviewPtr ReviewOf(uint64_t id, std::string invariant) {
  auto r = std::make_shared<proto::Review>();
  r->set_id(id);
  r->set_invariant(std::move(invariant));
  return r;
}

void AddAction(ReviewerCLIResult& result, uint64_t source, uint64_t target) {
  auto* a = result.journal.add_actions();
  a->set_source_id(source);
  a->set_target_id(target);
}

TEST(ReviewerCLIResultTest, LinksKeepTheLastSourceAndMinimizeTakesEachOnce) {
  ReviewerCLIResult result;
  AddAction(result, 1, 10);
  AddAction(result, 2, 11);
  AddAction(result, 3, 10);  // a later action on target 10 wins
  AddAction(result, 2, 12);
  result.LinkFromJournal();
  EXPECT_EQ(result.Source(10), 3u);
  EXPECT_EQ(result.Source(12), 2u);
  EXPECT_FALSE(result.Source(1).has_value());

  const engine::ReviewList sources = {ReviewOf(3, "c"), ReviewOf(1, "a"), ReviewOf(2, "b"),
                                      ReviewOf(2, "b-again")};
  const engine::ReviewList targets = {ReviewOf(12, "y"), ReviewOf(13, "n"), ReviewOf(10, "x"),
                                      ReviewOf(11, "z")};
  // Links are 10 to 3, 11 to 2 and 12 to 2. Source 3 is kept, 1 is not wanted, and the first 2 is
  // kept while the second is skipped. Targets 12, 10 and 11 are linked, and 13 is not.
  result.Minimize(sources, targets);
  std::string got;
  for (const auto& r : result.sources) got += r->invariant() + " ";
  EXPECT_EQ(got, "c b ");  // source 1 lost its only target to source 3
  got.clear();
  for (const auto& r : result.targets) got += r->invariant() + " ";
  EXPECT_EQ(got, "y x z ");
}

// Minimize as one thread walks the lists: the first loaded record of each
// linked source id, and the targets with a link, both in list order.
std::pair<engine::ReviewList, engine::ReviewList> MinimizedByOneThread(
    const ReviewerCLIResult& result, const engine::ReviewList& sources,
    const engine::ReviewList& targets) {
  // Erasing an id on its first match skips later records with the same id.
  std::unordered_set<uint64_t> wanted;
  for (const auto& [target, source] : result.links) wanted.insert(source);
  std::pair<engine::ReviewList, engine::ReviewList> out;
  for (const auto& r : sources)
    if (wanted.erase(r->id()) != 0) out.first.push_back(r);
  for (const auto& r : targets)
    if (result.links.contains(r->id())) out.second.push_back(r);
  return out;
}

TEST(ReviewerCLIResultTest, MinimizeOfBigListsKeepsTheOneThreadResultAndOrder) {
  // The fixed seed gives the same lists on every run; 150000 targets span ten 16384-index chunks.
  std::mt19937_64 rng(5);
  for (size_t size : {size_t{300}, size_t{150000}}) {
    SCOPED_TRACE(size);
    // Ids repeat on both sides; some actions name ids no list holds, and
    // later actions on a target replace earlier ones.
    engine::ReviewList sources, targets;
    for (size_t i = 0; i < size; ++i) {
      // Source ids fall below size / 2, so they repeat; target ids start at 1000000, so they never
      // meet source ids.
      sources.push_back(ReviewOf(rng() % (size / 2), "s" + std::to_string(i)));
      targets.push_back(ReviewOf(1000000 + rng() % size, "t" + std::to_string(i)));
    }
    ReviewerCLIResult result;
    // Action sources range over [0, size), so roughly half name no loaded source.
    for (size_t i = 0; i < size; ++i) AddAction(result, rng() % size, 1000000 + rng() % size);
    result.LinkFromJournal();
    result.Minimize(sources, targets);
    const auto [want_sources, want_targets] = MinimizedByOneThread(result, sources, targets);
    EXPECT_EQ(result.sources, want_sources);
    EXPECT_EQ(result.targets, want_targets);
    // These checks keep the comparison from passing on empty or complete lists.
    EXPECT_FALSE(want_sources.empty());
    EXPECT_LT(want_targets.size(), targets.size());
  }
}

TEST(ReviewerCLIResultTest, HrefByTheSnapshotAndInvariant) {
  ReviewerCLIResult result;
  // The key is built from the snapshot text and the invariant, the same pair Href looks up.
  result.hrefs[LinkKey("s1", "inv")] = "http://srv/link/s1/inv";
  const auto review = ReviewOf(1, "inv");
  EXPECT_EQ(result.Href(*review, {"p", "b", "s1"}), "http://srv/link/s1/inv");
  EXPECT_EQ(result.Href(*review, {"p", "b", "s2"}), "");
  // The key runs the two texts together: the split point does not count.
  EXPECT_EQ(LinkKey("s1", "inv"), LinkKey("s1i", "nv"));
}

TEST(ProgressTaskTest, LogsEachRiseOfFivePointsAndTheEnd) {
  const struct {
    const char* name;
    std::vector<uint64_t> done;  // of 100
    bool drop;
    std::string logged;
    // The formula defaults, so only the ratio-first case names its own.
    engine::PercentFormula percent = engine::PercentTimes100First;
  } cases[] = {
      {"one point steps",
       {1, 2, 3, 4, 5, 6, 9, 10, 11, 15},
       false,
       "Processed 5 %|Processed 10 %|Processed 15 %|"},
      {"drifting off the multiples",
       {3, 7, 12, 13, 18},
       false,
       "Processed 7 %|Processed 12 %|Processed 18 %|"},
      {"dropped", {50, 100}, true, ""},
      // The command's own formula: 29 / 100 x 100 is just under 29.
      {"ratio first", {5, 29}, false, "Processed 5 %|Processed 28 %|", engine::PercentRatioFirst},
      {"times 100 first", {5, 29}, false, "Processed 5 %|Processed 29 %|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<StringLogSink>();
    LoggerConfiguration config;
    config.log_level = "info";
    {
      ProgressTask task(c.percent, {.drop = c.drop, .logger = NewLogger(config, {sink})});
      auto hand_over = task.HandOver();
      // The first pair has done zero and sets the total to 100, so each later done value is
      // already a percent.
      hand_over({100, 0});
      for (uint64_t d : c.done) hand_over({100, d});
      // Finish runs before the scope ends, so the end message is logged and the sink text is
      // complete.
      task.Finish();
    }
    std::string logged;
    const std::string text = sink->Text();
    // Collects each "Processed" line up to its newline, joined by "|", ignoring the rest of the
    // log.
    for (size_t at = text.find("Processed "); at != std::string::npos;
         at = text.find("Processed ", at + 1)) {
      logged += text.substr(at, text.find('\n', at) - at) + "|";
    }
    EXPECT_EQ(logged, c.logged) << text;
    // Even the dropped case logs the end, since drop only skips the pairs.
    EXPECT_NE(text.find("All reviews processed"), std::string::npos);
  }
  // A task ended without Finish (the engine failed) does not claim the end.
  auto sink = std::make_shared<StringLogSink>();
  {
    // The task is destroyed without Finish, as when the engine fails.
    ProgressTask task(engine::PercentTimes100First,
                      {.logger = NewLogger({.log_level = "info"}, {sink})});
  }
  EXPECT_EQ(sink->Text().find("All reviews processed"), std::string::npos) << sink->Text();
}

}  // namespace
}  // namespace rv::client
