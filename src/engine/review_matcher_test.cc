/*
 * Tests ReviewMatcher by running rule lists over source/target pairs (Apply2Way) or over working
 * copies of the sources (Apply1Way). A Recorder logs every callback as (source id, target id, rule
 * index) and every progress hand-over. A const table of RunCase entries drives the shared checks
 * on errors, calls and progress. Further tests cover repeated ids and their warnings, location
 * grouping (through the test peer), how Apply1Way replaces list entries, debug logging of applied
 * rules, progress filtering, the path and location-key helpers, and LogIter's JSON output.
 */
#include "engine/review_matcher.h"

#include <gtest/gtest.h>

#include "base/parallel.h"

namespace rv::engine {

// Reaches the matcher's grouping step, which only its 2-way runs call.
class ReviewMatcherTestPeer {
 public:
  // Passes through whatever MinimizeData returns; LocationGroups reads its groups and total before
  // running the same matcher.
  static auto MinimizeData(const ReviewMatcher& m, const Context& ctx) {
    return m.MinimizeData(ctx);
  }
};

namespace {

// Each review gets one location whose line equals its id, so rules that match on line can be aimed
// at a single review. Status defaults to "Undecided".
ReviewPtr MakeReview(uint64_t id, std::string invariant, std::string file = "a.c",
                     std::string status = "Undecided") {
  auto r = std::make_shared<proto::Review>();
  r->set_id(id);
  r->set_invariant(std::move(invariant));
  auto* d = r->mutable_review_data();
  d->set_status(status);
  d->set_severity("Unspecified");
  d->set_action("Undecided");
  auto* l = r->add_locations();
  l->set_warnclass("W");
  l->set_file(std::move(file));
  l->set_line(static_cast<uint32_t>(id));
  return r;
}

// Callback captures this, so the Recorder must outlive every run that uses its callback.
struct Recorder {
  std::vector<std::tuple<uint64_t, uint64_t, size_t>> calls;
  std::vector<Progress> progress;
  std::function<Result<void>(const ReviewPair&, size_t)> then;
  RuleAppliedFunc Callback() {
    return [this](const ReviewPair& p, size_t rule) -> Result<void> {
      calls.emplace_back(p[0]->id(), p[1]->id(), rule);
      // An empty Result<void> is success; when set, then decides the outcome, so a case can make
      // the callback fail or throw after the call is recorded.
      return then ? then(p, rule) : Result<void>{};
    };
  }
  // Only progress and logger are overwritten; fields such as match_by_invariants or
  // minimize_strategy pass through from the caller. The logger gets no sinks, so nothing is
  // written.
  ReviewMatcherOptions Options(ReviewMatcherOptions o = {}) {
    o.progress = [this](const Progress& p) { progress.push_back(p); };
    o.logger = NewLogger({}, {});
    return o;
  }
};

using Calls = std::vector<std::tuple<uint64_t, uint64_t, size_t>>;

// How a run walks: over pairs (Apply2Way) or over working copies (Apply1Way).
enum class Walk { kPairs, kCopies };

// One run: what the callback saw, what the run returned, what the progress
// task was handed.
struct RunCase {
  const char* name;
  Walk walk = Walk::kPairs;
  // Copied before each run (see the loop), because Apply1Way can replace entries of the list it is
  // given.
  ReviewList sources;
  ReviewList targets;
  bool match_by_invariants = false;
  std::vector<std::string> rules;
  std::function<Result<void>(const ReviewPair&, size_t)> then;  // the callback's own work
  const char* error = "";  // the run's error, "" for none; a trailing "*" matches any rest
  // Compared as a whole and in order, so an empty list means the callback must never run.
  Calls calls;
  std::optional<uint64_t> last_done;  // when set: the done count of the last hand-over
  bool nothing_handed_over = false;   // the progress task was handed nothing
};

TEST(ReviewMatcherTest, Runs) {
  auto copy_markup = [](const ReviewPair& p, size_t) -> Result<void> {
    *p[1]->mutable_review_data() = p[0]->review_data();  // copy markup as replicate does
    return {};
  };
  // In the "last pair" case, source 1 meets targets 2 and 3. match_target_id(3) is false for
  // (1,2), so && skips the failing match_target; on (1,3) it records the error. That pair is the
  // last, so the run returns the error and done still reaches 2.
  const RunCase cases[] = {
      // Rule 1 (processed) applies only because rule 0's callback copied the
      // source's triaged markup onto the target first.
      {.name = "all rules run and later rules see callback changes",
       .sources = {MakeReview(1, "i1", "a.c", "Confirmed")},
       .targets = {MakeReview(2, "i2")},
       .rules = {"unprocessed()", "processed()", "any()"},
       .then = copy_markup,
       .calls = {{1, 2, 0}, {1, 2, 1}, {1, 2, 2}}},
      {.name = "a false rule in the middle is passed over",
       .sources = {MakeReview(1, "i1")},
       .targets = {MakeReview(2, "i2")},
       .rules = {"any()", "match_inv()", "any()"},
       .calls = {{1, 2, 0}, {1, 2, 2}}},
      {.name = "an empty rule list counts every pair",
       .sources = {MakeReview(1, "a"), MakeReview(2, "b")},
       .targets = {MakeReview(3, "c"), MakeReview(4, "d")},
       .last_done = 4},
      {.name = "non-boolean results never apply",
       .sources = {MakeReview(1, "a")},
       .targets = {MakeReview(2, "b")},
       .rules = {"source_reviewed_by()", "", "source_review_ct()"}},
      {.name = "invariant mode uses index 0 without compiling",
       .sources = {MakeReview(1, "same"), MakeReview(2, "other")},
       .targets = {MakeReview(3, "same"), MakeReview(4, "x")},
       .match_by_invariants = true,
       .rules = {"not even a rule ((("},
       .calls = {{1, 3, 0}}},
      {.name = "a compile failure evaluates nothing",
       .sources = {MakeReview(1, "a")},
       .targets = {MakeReview(2, "b")},
       .rules = {"any()", "any() &&", "any()"},
       .error = "invalid expression 1 any() &&: *",
       .nothing_handed_over = true},
      // The rest of the first pair still runs; the second pair never does.
      {.name = "recorded errors stop before the next pair",
       .sources = {MakeReview(1, "a"), MakeReview(2, "b")},
       .targets = {MakeReview(3, "c")},
       .rules = {"match_source(file, 12) || any()", "any()"},
       .error = "cannot convert 12 to int as line number",
       .calls = {{1, 3, 0}, {1, 3, 1}}},
      {.name = "errors of the last pair are returned, the pair still counts",
       .sources = {MakeReview(1, "a")},
       .targets = {MakeReview(2, "b"), MakeReview(3, "c")},
       .rules = {"match_target_id(3) && match_target(file, 7)"},
       .error = "cannot convert 7 to int as line number",
       .last_done = 2},
      {.name = "a throwing callback becomes the run's error",
       .sources = {MakeReview(1, "a")},
       .targets = {MakeReview(2, "b")},
       .rules = {"any()"},
       .then = [](const ReviewPair&, size_t) -> Result<void> { throw std::runtime_error("boom"); },
       .error = "boom",
       .calls = {{1, 2, 0}}},
      {.name = "a callback error ends the run",
       .sources = {MakeReview(1, "a"), MakeReview(2, "b")},
       .targets = {MakeReview(3, "c")},
       .rules = {"any()", "any()"},
       .then = [](const ReviewPair&, size_t) -> Result<void> { return Fail(Error("disk full")); },
       .error = "failed to process review match: disk full",
       .calls = {{1, 3, 0}}},
      {.name = "modify: a compile failure evaluates nothing",
       .walk = Walk::kCopies,
       .sources = {MakeReview(1, "a"), MakeReview(2, "b")},
       .rules = {"any()", "match_target_inv(\"x\")"},
       .error = "invalid expression 1 match_target_inv(\"x\"): *",
       .nothing_handed_over = true},
      // Refused as the rule compiles, before any review: not once for each.
      {.name = "modify: a word that is no status evaluates nothing",
       .walk = Walk::kCopies,
       .sources = {MakeReview(1, "a"), MakeReview(2, "b")},
       .rules = {"set_status_if(any(), status(Confirmed))", "set_status_if(any(), status(Major))"},
       .error = "invalid expression 1 set_status_if(any(), status(Major)): column 29: invalid "
                "status \"Major\"; one of \"Confirmed\", \"Won't fix\", \"False Positive\", "
                "\"Unclear\", \"Undecided\"",
       .nothing_handed_over = true},
      {.name = "modify: a callback error ends the run",
       .walk = Walk::kCopies,
       .sources = {MakeReview(1, "a"), MakeReview(2, "b")},
       .rules = {"any()"},
       .then = [](const ReviewPair&, size_t) -> Result<void> { return Fail(Error("no room")); },
       .error = "failed to change review:no room",
       .calls = {{1, 1, 0}}},
      {.name = "modify: recorded errors stop before the next rule",
       .walk = Walk::kCopies,
       .sources = {MakeReview(1, "a")},
       .rules = {"match_source_re(file, \"(\") || any()", "any()"},
       .error = "invalid regexp '(', err : *",
       .calls = {{1, 1, 0}}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and the matcher may swap pointers in its source list, so each run gets
    // its own copy of the pointer list.
    ReviewList sources = c.sources;
    Recorder rec;
    rec.then = c.then;
    ReviewMatcher m(sources, c.targets,
                    rec.Options({.match_by_invariants = c.match_by_invariants}));
    // Both walks take the same rules and callback; only the walk kind differs between the pair
    // cases and the modify cases.
    const Result<void> r = c.walk == Walk::kPairs
                               ? m.Apply2Way(Context::Background(), c.rules, rec.Callback())
                               : m.Apply1Way(Context::Background(), c.rules, rec.Callback());
    const std::string_view want = c.error;
    if (want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else if (r) {
      ADD_FAILURE() << "the run succeeded";
    } else if (want.ends_with("*")) {
      EXPECT_TRUE(r.error().Message().starts_with(want.substr(0, want.size() - 1)))
          << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), want);
    }
    EXPECT_EQ(rec.calls, c.calls);
    // Only the final hand-over is checked, because the progress filter may leave out the
    // intermediate counts.
    if (c.last_done) {
      ASSERT_FALSE(rec.progress.empty());
      EXPECT_EQ(rec.progress.back().done, *c.last_done);
    }
    // A compile failure must be reported before the progress task is handed even its opening
    // count.
    if (c.nothing_handed_over) {
      EXPECT_TRUE(rec.progress.empty());
    }
  }
}

// Three reviews serve as both sources and targets, so the total is 3×3=9. Pairing a review with
// itself is skipped, leaving 6 callback calls and a final done of 6.
TEST(ReviewMatcherTest, ProcessAllSkipsSelfPairsAndRepeatedIds) {
  ReviewList all = {MakeReview(1, "a"), MakeReview(2, "b"), MakeReview(3, "c")};
  Recorder rec;
  ReviewMatcher m(all, all, rec.Options());
  const std::vector<std::string> rules = {"any()"};
  ASSERT_TRUE(m.Apply2Way(Context::Background(), rules, rec.Callback()));
  EXPECT_EQ(rec.calls.size(), 6u);
  ASSERT_FALSE(rec.progress.empty());
  // The total counts every pair, self pairs included, while done only reaches 6.
  EXPECT_EQ(rec.progress.front().total, 9u);
  EXPECT_EQ(rec.progress.front().done, 0u);
  EXPECT_EQ(rec.progress.back().done, 6u);

  // With every id 0, all pairs share the key (0,0). After self pairs are skipped, only the first,
  // (zeros[0], zeros[1]), is evaluated: one call.
  ReviewList zeros = {MakeReview(0, "a"), MakeReview(0, "b"), MakeReview(0, "c")};
  Recorder rec0;
  auto sink = std::make_shared<StringLogSink>();
  ReviewMatcherOptions o = rec0.Options();
  o.logger = NewLogger({}, {sink});
  ReviewMatcher m0(zeros, zeros, o);
  ASSERT_TRUE(m0.Apply2Way(Context::Background(), rules, rec0.Callback()));
  EXPECT_EQ(rec0.calls.size(), 1u);
  const std::string log = sink->Text();
  EXPECT_NE(log.find("\tinfo\t2way mode: source count 3, target count 3\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("\twarn\tsource list repeats review id 0: pairs with a repeated id are "
                     "evaluated once\n"),
            std::string::npos)
      << log;
  // The target list repeats id 0 as well, but the test requires only the source warning.
  EXPECT_EQ(log.find("target list repeats"), std::string::npos) << "one warning";
}

// With 100000 reviews per side, the repeated-id check and the walk may run on several threads; the
// warning must still name the repeat at the earliest list position.
TEST(ReviewMatcherTest, BigListsNameTheFirstRepeatedIdAndSeeASharedRecord) {
  // Lists big enough to be looked at on several threads.
  constexpr uint64_t kSize = 100000;
  const struct {
    const char* name;
    // Each (from, to) sets the review at to to the id of the review at from, so the list repeats
    // that id at position to.
    std::vector<std::pair<size_t, size_t>> source_repeats, target_repeats;  // (from, to)
    // Putting the same pointer on both sides creates a self pair, which the test expects to keep
    // the walk on one thread.
    std::optional<size_t> shared;  // a target place holding source 0's record
    std::string warning;
  } cases[] = {
      {"distinct", {}, {}, std::nullopt, ""},
      {"a shared record", {}, {}, 70000, ""},
      {"the earliest source repeat",
       {{5, 90000}, {60000, 60001}, {7, 70000}},
       {{1, 2}},
       {},
       "source list repeats review id 60000"},
      {"a target repeat",
       {},
       {{99998, 99999}, {40000, 80000}},
       {},
       "target list repeats review id 1040000"},
  };
  // In "the earliest source repeat", repeats land at positions 90000 (id 5), 60001 (id 60000) and
  // 70000 (id 7). 60001 comes first, so id 60000 is named although 5 is smaller. For targets, the
  // repeat at 80000 carries 1040000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewList sources, targets;
    for (uint64_t i = 0; i < kSize; ++i) {
      sources.push_back(MakeReview(i, "s" + std::to_string(i)));
      targets.push_back(MakeReview(1000000 + i, "t" + std::to_string(i)));
    }
    // Target ids start at 1000000, so they never collide with source ids; only the planted repeats
    // do.
    for (auto [from, to] : c.source_repeats) sources[to]->set_id(sources[from]->id());
    for (auto [from, to] : c.target_repeats) targets[to]->set_id(targets[from]->id());
    if (c.shared) targets[*c.shared] = sources[0];
    auto sink = std::make_shared<StringLogSink>();
    ReviewMatcherOptions o;
    o.logger = NewLogger({}, {sink});
    ReviewMatcher m(sources, targets, o);
    PairSteps steps;
    // A no-op record step with no change step sends the run to the threaded walks instead of a
    // callback.
    steps.record = [](const ReviewPair&, size_t, TargetChange&&) {};
    const std::vector<std::string> rules = {"match_inv()"};
    ASSERT_TRUE(m.Apply2Way(Context::Background(), rules, steps));
    const std::string log = sink->Text();
    if (c.warning.empty()) {
      EXPECT_EQ(log.find("repeats review id"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("\twarn\t" + c.warning + ": "), std::string::npos) << log;
      // Searching again after the first hit must fail, so exactly one "repeats review id" line is
      // written.
      EXPECT_EQ(log.find("repeats review id", log.find("repeats review id") + 1), std::string::npos)
          << "one warning";
    }
    // Only without repeats, and only with more than one processor, is a thread count checked: one
    // thread exactly when a record is shared.
    if (c.warning.empty() && ProcessorCount() > 1) {
      EXPECT_EQ(m.WalkThreads() == 1, c.shared.has_value());
    }
  }
}

TEST(ReviewMatcherTest, LocationGroups) {
  auto two_locations = MakeReview(1, "a", "src/x.c");
  *two_locations->add_locations() = two_locations->locations(0);  // same key twice
  // The copy differs only in line, so both locations fall in one group.
  two_locations->mutable_locations(1)->set_line(99);
  // Groups: x.c holds source 1 and target 3 (lib/x.c has the same base), other.c holds only source
  // 2, and nowhere.c holds only target 4.
  ReviewList s = {two_locations, MakeReview(2, "b", "other.c")};
  ReviewList t = {MakeReview(3, "c", "lib/x.c"), MakeReview(4, "d", "nowhere.c")};
  Recorder rec;
  ReviewMatcher m(s, t, rec.Options({.minimize_strategy = MinimizeStrategy::kByLocation}));
  auto data = ReviewMatcherTestPeer::MinimizeData(m, Context::Background());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->groups.size(), 3u);  // x.c, other.c, and the empty group of nowhere.c
  // Pairs are counted within groups, 1×1 + 1×0 + 0×1 = 1, and review 1 is counted once although
  // both its locations share the key.
  EXPECT_EQ(data->total, 1u);
  const std::vector<std::string> rules = {"any()"};
  ASSERT_TRUE(m.Apply2Way(Context::Background(), rules, rec.Callback()));
  EXPECT_EQ(rec.calls, (Calls{{1, 3, 0}}));

  // A value no enumerator names.
  ReviewMatcher bad(s, t, rec.Options({.minimize_strategy = static_cast<MinimizeStrategy>(7)}));
  // The unnamed value fails during minimizing, before any rule runs.
  EXPECT_EQ(bad.Apply2Way(Context::Background(), rules, rec.Callback()).error().Message(),
            "failed to minimize input data: unsupported strategy");
  // The context is cancelled before the run starts, so minimizing fails with the context's own
  // error.
  auto done = Context::Background().WithCancel();
  done.Cancel();
  ReviewMatcher cancelled(s, t, rec.Options({.minimize_strategy = MinimizeStrategy::kByLocation}));
  EXPECT_EQ(cancelled.Apply2Way(done, rules, rec.Callback()).error().Message(),
            "failed to minimize input data: context canceled");
}

// Apply1Way with no targets pairs each source with a working copy of itself; the list entry is
// swapped for the copy only when a rule yields true.
TEST(ReviewMatcherTest, ModifyReplacesOnlyWhereARuleApplies) {
  ReviewList s = {MakeReview(1, "a"), MakeReview(2, "b")};
  const ReviewPtr first = s[0], second = s[1];
  Recorder rec;
  std::vector<std::string> statuses;
  // p[0] is the loaded review and p[1] its copy, so the string shows the status before and after
  // the rule.
  rec.then = [&](const ReviewPair& p, size_t) -> Result<void> {
    statuses.push_back(p[0]->review_data().status() + ">" + p[1]->review_data().status());
    return {};
  };
  ReviewMatcher m(s, {}, rec.Options());
  // The first rule changes every copy but yields true only for id 1.
  const std::vector<std::string> rules = {
      "set_status_if(any(), status(Confirmed)) && match_source_id(1)"};
  ASSERT_TRUE(m.Apply1Way(Context::Background(), rules, rec.Callback()));
  // The callback ran once, for id 1. Its copy shows Confirmed while the loaded review still shows
  // Undecided.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Undecided>Confirmed"}));
  EXPECT_NE(s[0], first);
  EXPECT_EQ(s[0]->review_data().status(), "Confirmed");
  EXPECT_EQ(s[1], second);  // kept as loaded, although its copy was changed
  EXPECT_EQ(s[1]->review_data().status(), "Undecided");
  // The copy walk counts one unit per source: two sources give a total of 2.
  EXPECT_EQ(rec.progress.front().total, 2u);
  EXPECT_EQ(rec.progress.back().done, 2u);
}

// Under debug every applied rule is logged with the pair: at debug level for
// pairs, at info level for modify's copies; without debug nothing is.
TEST(ReviewMatcherTest, AppliedRulesAreLoggedUnderDebug) {
  const struct {
    const char* name;
    bool two_way;
    bool debug;
    const char* level;  // nullptr: no line
  } cases[] = {
      {"pairs under debug", true, true, "\tDEBUG\tAPPLIED: rule 'any()'\nto\n"},
      {"copies under debug", false, true, "\tINFO\tAPPLIED: rule 'any()'\nto\n"},
      {"pairs", true, false, nullptr},
      {"copies", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewList s = {MakeReview(1, "a")};
    ReviewList t = {MakeReview(2, "b")};
    Recorder rec;
    auto sink = std::make_shared<StringLogSink>();
    ReviewMatcherOptions o = rec.Options();
    o.logger = NewLogger({.debug = c.debug, .no_echo = true}, {sink});
    // The copy cases pass no targets, so any second review in the log could only come from the
    // pair walk.
    ReviewMatcher m(s, c.two_way ? t : ReviewList{}, o);
    const std::vector<std::string> rules = {"any()"};
    ASSERT_TRUE(c.two_way ? m.Apply2Way(Context::Background(), rules, rec.Callback())
                          : m.Apply1Way(Context::Background(), rules, rec.Callback()));
    const std::string log = sink->Text();
    if (!c.level) {
      EXPECT_EQ(log.find("APPLIED"), std::string::npos) << log;
      continue;
    }
    const size_t at = log.find(c.level);
    ASSERT_NE(at, std::string::npos) << log;
    // The pair follows, one JSON line per member.
    const std::string pair = log.substr(at + std::string_view(c.level).size());
    EXPECT_TRUE(pair.starts_with("{\"invariant\":\"a\"")) << pair;
    EXPECT_EQ(pair.find("\"invariant\":\"b\"") != std::string::npos, c.two_way) << pair;
  }
}

TEST(ReviewMatcherTest, ProgressHandsOverOnlyWhatTheTaskLogs) {
  // 200 pairs: a task logging with done x 100 / total logs at every 10th
  // pair, so only those (and the first) are handed over.
  ReviewList s = {MakeReview(1, "a"), MakeReview(2, "b"), MakeReview(3, "c"), MakeReview(4, "d")};
  ReviewList t;
  for (int i = 0; i < 50; ++i) t.push_back(MakeReview(10 + i, "t"));
  Recorder rec;
  ReviewMatcher m(s, t, rec.Options());
  // With no rules, nothing fires, yet every pair still counts toward done.
  ASSERT_TRUE(m.Apply2Way(Context::Background(), {}, rec.Callback()));
  // 4×50 = 200 pairs, and a hand-over every 10th pair gives done 0, 10, …, 200: 21 entries,
  // checked one by one below.
  ASSERT_EQ(rec.progress.size(), 21u);
  for (size_t k = 0; k < rec.progress.size(); ++k) EXPECT_EQ(rec.progress[k].done, 10 * k);
  // The two formulas differ in the last bit, and so in which pairs log.
  EXPECT_EQ(PercentTimes100First(11, 20), 55.0);
  EXPECT_NE(PercentRatioFirst(11, 20), PercentTimes100First(11, 20));
}

TEST(ReviewMatcherTest, PathBaseAndLogIter) {
  struct Case {
    const char* path;
    const char* base;
  } cases[] = {{"", "."}, {"///", "/"}, {"a/b/", "b"}, {"x.c", "x.c"}, {"/r/s.c", "s.c"}};
  // An empty path gives ".", and a path of only slashes gives "/". Trailing slashes are dropped
  // before taking the last element, so "a/b/" gives "b".
  for (const Case& c : cases) EXPECT_EQ(PathBase(c.path), c.base) << c.path;
  proto::Review::Location a, b;
  a.set_warnclass("W");
  a.set_file("one/x.c");
  b.set_warnclass("W");
  b.set_file("two/x.c/");
  // The key ignores the directory and a trailing slash: "one/x.c" and "two/x.c/" both reduce to
  // x.c with class W.
  EXPECT_EQ(LocationKey(a), LocationKey(b));

  // The current pair as one JSON line per present review, lower-camel names.
  ReviewList src = {MakeReview(1, "a")};
  src[0]->mutable_review_data()->set_origin_id("o");
  ReviewList none;
  // Only a logger is set, so there is no progress task for this run.
  ReviewMatcher m(src, none, {.logger = NewLogger({}, {})});
  std::string seen;
  const std::vector<std::string> rules = {"any()"};
  ASSERT_TRUE(
      m.Apply1Way(Context::Background(), rules, [&](const ReviewPair&, size_t) -> Result<void> {
        // LogIter is read inside the callback, while the pair is current. In the copy walk it
        // yields a single line.
        seen = m.LogIter();
        return {};
      }));
  // Fields use lower-camel JSON names, the uint64 id appears as the string "1", and the line ends
  // with a newline.
  EXPECT_EQ(seen,
            R"({"invariant":"a","reviewData":{"status":"Undecided","severity":"Unspecified",)"
            R"("action":"Undecided","originId":"o"},"locations":[{"warnClass":"W","file":"a.c",)"
            R"("line":1}],"id":"1"})"
            "\n");
}

}  // namespace
}  // namespace rv::engine
