#include "engine/review_matcher.h"

#include <gtest/gtest.h>

namespace rv::engine {
namespace {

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

struct Recorder {
  std::vector<std::tuple<uint64_t, uint64_t, size_t>> calls;
  std::vector<Progress> progress;
  std::function<Result<void>(const ReviewPair&, size_t)> then;
  RuleAppliedFunc Callback() {
    return [this](const ReviewPair& p, size_t rule) -> Result<void> {
      calls.emplace_back(p[0]->id(), p[1]->id(), rule);
      return then ? then(p, rule) : Result<void>{};
    };
  }
  ReviewMatcherOptions Options(ReviewMatcherOptions o = {}) {
    o.progress = [this](const Progress& p) { progress.push_back(p); };
    o.logger = NewLogger({}, {});
    return o;
  }
};

using Calls = std::vector<std::tuple<uint64_t, uint64_t, size_t>>;

TEST(ReviewMatcherTest, AllRulesRunAndLaterRulesSeeCallbackChanges) {
  ReviewList sources = {MakeReview(1, "i1", "a.c", "Confirmed")};
  ReviewList targets = {MakeReview(2, "i2")};
  Recorder rec;
  rec.then = [](const ReviewPair& p, size_t) -> Result<void> {
    *p[1]->mutable_review_data() = p[0]->review_data();  // copy markup as replicate does
    return {};
  };
  ReviewMatcher m(sources, targets, rec.Options());
  const std::vector<std::string> rules = {"unprocessed()", "processed()", "any()"};
  ASSERT_TRUE(m.Apply2Way(Context::Background(), rules, rec.Callback()));
  // Rule 1 (processed) applies only because rule 0's callback copied the
  // source's triaged markup onto the target first.
  EXPECT_EQ(rec.calls, (Calls{{1, 2, 0}, {1, 2, 1}, {1, 2, 2}}));
}

TEST(ReviewMatcherTest, AFalseRuleInTheMiddleIsPassedOver) {
  ReviewList sources = {MakeReview(1, "i1")};
  ReviewList targets = {MakeReview(2, "i2")};
  Recorder rec;
  ReviewMatcher m(sources, targets, rec.Options());
  const std::vector<std::string> rules = {"any()", "match_inv()", "any()"};
  ASSERT_TRUE(m.Apply2Way(Context::Background(), rules, rec.Callback()));
  EXPECT_EQ(rec.calls, (Calls{{1, 2, 0}, {1, 2, 2}}));
}

TEST(ReviewMatcherTest, ProcessAllSkipsSelfPairsAndRepeatedIds) {
  ReviewList all = {MakeReview(1, "a"), MakeReview(2, "b"), MakeReview(3, "c")};
  Recorder rec;
  ReviewMatcher m(all, all, rec.Options());
  const std::vector<std::string> rules = {"any()"};
  ASSERT_TRUE(m.Apply2Way(Context::Background(), rules, rec.Callback()));
  EXPECT_EQ(rec.calls.size(), 6u);
  ASSERT_FALSE(rec.progress.empty());
  EXPECT_EQ(rec.progress.front().total, 9u);
  EXPECT_EQ(rec.progress.front().done, 0u);
  EXPECT_EQ(rec.progress.back().done, 6u);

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
  EXPECT_EQ(log.find("target list repeats"), std::string::npos) << "one warning";
}

TEST(ReviewMatcherTest, EmptyRuleListCountsEveryPair) {
  ReviewList s = {MakeReview(1, "a"), MakeReview(2, "b")};
  ReviewList t = {MakeReview(3, "c"), MakeReview(4, "d")};
  Recorder rec;
  ReviewMatcher m(s, t, rec.Options());
  ASSERT_TRUE(m.Apply2Way(Context::Background(), {}, rec.Callback()));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(rec.progress.back().done, 4u);
}

TEST(ReviewMatcherTest, CompileFailureEvaluatesNothing) {
  ReviewList s = {MakeReview(1, "a")};
  ReviewList t = {MakeReview(2, "b")};
  Recorder rec;
  ReviewMatcher m(s, t, rec.Options());
  const std::vector<std::string> rules = {"any()", "any() &&", "any()"};
  auto r = m.Apply2Way(Context::Background(), rules, rec.Callback());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("invalid expression 1 any() &&: "))
      << r.error().Message();
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(rec.progress.empty());
}

TEST(ReviewMatcherTest, RecordedErrorsStopBeforeTheNextPair) {
  ReviewList s = {MakeReview(1, "a"), MakeReview(2, "b")};
  ReviewList t = {MakeReview(3, "c")};
  Recorder rec;
  ReviewMatcher m(s, t, rec.Options());
  const std::vector<std::string> rules = {"match_source(file, 12) || any()", "any()"};
  auto r = m.Apply2Way(Context::Background(), rules, rec.Callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot convert 12 to int as line number");
  // The rest of the first pair still ran; the second pair never did.
  EXPECT_EQ(rec.calls, (Calls{{1, 3, 0}, {1, 3, 1}}));
}

TEST(ReviewMatcherTest, ErrorsOfTheLastPairAreReturned) {
  ReviewList s = {MakeReview(1, "a")};
  ReviewList t = {MakeReview(2, "b"), MakeReview(3, "c")};
  Recorder rec;
  ReviewMatcher m(s, t, rec.Options());
  const std::vector<std::string> rules = {"match_target_id(3) && match_target(file, 7)"};
  auto r = m.Apply2Way(Context::Background(), rules, rec.Callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot convert 7 to int as line number");
  EXPECT_EQ(rec.progress.back().done, 2u) << "the last pair still counts";
}

TEST(ReviewMatcherTest, AThrowingCallbackBecomesTheRunsError) {
  ReviewList s = {MakeReview(1, "a")};
  ReviewList t = {MakeReview(2, "b")};
  Recorder rec;
  rec.then = [](const ReviewPair&, size_t) -> Result<void> { throw std::runtime_error("boom"); };
  ReviewMatcher m(s, t, rec.Options());
  const std::vector<std::string> rules = {"any()"};
  auto r = m.Apply2Way(Context::Background(), rules, rec.Callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "boom");
}

TEST(ReviewMatcherTest, CallbackErrorEndsTheRun) {
  ReviewList s = {MakeReview(1, "a"), MakeReview(2, "b")};
  ReviewList t = {MakeReview(3, "c")};
  Recorder rec;
  rec.then = [](const ReviewPair&, size_t) -> Result<void> { return Fail(Error("disk full")); };
  ReviewMatcher m(s, t, rec.Options());
  const std::vector<std::string> rules = {"any()", "any()"};
  auto r = m.Apply2Way(Context::Background(), rules, rec.Callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to process review match: disk full");
  EXPECT_EQ(rec.calls.size(), 1u);
}

TEST(ReviewMatcherTest, InvariantModeUsesIndexZeroWithoutCompiling) {
  ReviewList s = {MakeReview(1, "same"), MakeReview(2, "other")};
  ReviewList t = {MakeReview(3, "same"), MakeReview(4, "x")};
  Recorder rec;
  ReviewMatcher m(s, t, rec.Options({.match_by_invariants = true}));
  const std::vector<std::string> rules = {"not even a rule ((("};
  ASSERT_TRUE(m.Apply2Way(Context::Background(), rules, rec.Callback()));
  EXPECT_EQ(rec.calls, (Calls{{1, 3, 0}}));
}

TEST(ReviewMatcherTest, LocationGroups) {
  auto two_locations = MakeReview(1, "a", "src/x.c");
  *two_locations->add_locations() = two_locations->locations(0);  // same key twice
  two_locations->mutable_locations(1)->set_line(99);
  ReviewList s = {two_locations, MakeReview(2, "b", "other.c")};
  ReviewList t = {MakeReview(3, "c", "lib/x.c"), MakeReview(4, "d", "nowhere.c")};
  Recorder rec;
  ReviewMatcher m(s, t, rec.Options({.minimize_strategy = MinimizeStrategy::kByLocation}));
  uint64_t total = 0;
  auto groups = m.MinimizeData(Context::Background(), &total);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), 3u);  // x.c, other.c, and the empty group of nowhere.c
  EXPECT_EQ(total, 1u);
  const std::vector<std::string> rules = {"any()"};
  ASSERT_TRUE(m.Apply2Way(Context::Background(), rules, rec.Callback()));
  EXPECT_EQ(rec.calls, (Calls{{1, 3, 0}}));

  // A value no enumerator names.
  ReviewMatcher bad(s, t, rec.Options({.minimize_strategy = static_cast<MinimizeStrategy>(7)}));
  EXPECT_EQ(bad.Apply2Way(Context::Background(), rules, rec.Callback()).error().Message(),
            "failed to minimize input data: unsupported strategy");
  auto done = Context::Background().WithCancel();
  done.Cancel();
  ReviewMatcher cancelled(s, t, rec.Options({.minimize_strategy = MinimizeStrategy::kByLocation}));
  EXPECT_EQ(cancelled.Apply2Way(done, rules, rec.Callback()).error().Message(),
            "failed to minimize input data: context canceled");
}

TEST(ReviewMatcherTest, NonBooleanResultsNeverApply) {
  ReviewList s = {MakeReview(1, "a")};
  ReviewList t = {MakeReview(2, "b")};
  Recorder rec;
  ReviewMatcher m(s, t, rec.Options());
  const std::vector<std::string> rules = {"source_reviewed_by()", "", "source_review_ct()"};
  ASSERT_TRUE(m.Apply2Way(Context::Background(), rules, rec.Callback()));
  EXPECT_TRUE(rec.calls.empty());
}

TEST(ReviewMatcherTest, ModifyReplacesOnlyWhereARuleApplies) {
  ReviewList s = {MakeReview(1, "a"), MakeReview(2, "b")};
  const ReviewPtr first = s[0], second = s[1];
  Recorder rec;
  std::vector<std::string> statuses;
  rec.then = [&](const ReviewPair& p, size_t) -> Result<void> {
    statuses.push_back(p[0]->review_data().status() + ">" + p[1]->review_data().status());
    return {};
  };
  ReviewMatcher m(s, {}, rec.Options());
  // The first rule changes every copy but yields true only for id 1.
  const std::vector<std::string> rules = {
      "set_status_if(any(), status(Confirmed)) && match_source_id(1)"};
  ASSERT_TRUE(m.Apply1Way(Context::Background(), rules, rec.Callback()));
  EXPECT_EQ(statuses, (std::vector<std::string>{"Undecided>Confirmed"}));
  EXPECT_NE(s[0], first);
  EXPECT_EQ(s[0]->review_data().status(), "Confirmed");
  EXPECT_EQ(s[1], second);  // kept as loaded, although its copy was changed
  EXPECT_EQ(s[1]->review_data().status(), "Undecided");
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

TEST(ReviewMatcherTest, ModifyCompileAndCallbackFailures) {
  ReviewList s = {MakeReview(1, "a"), MakeReview(2, "b")};
  Recorder rec;
  ReviewMatcher m(s, ReviewList{}, rec.Options());
  const std::vector<std::string> bad = {"any()", "match_target_inv(\"x\")"};
  auto r = m.Apply1Way(Context::Background(), bad, rec.Callback());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("invalid expression 1 match_target_inv(\"x\"): "))
      << r.error().Message();
  EXPECT_TRUE(rec.progress.empty());

  rec.then = [](const ReviewPair&, size_t) -> Result<void> { return Fail(Error("no room")); };
  const std::vector<std::string> good = {"any()"};
  ReviewMatcher again(s, ReviewList{}, rec.Options());
  EXPECT_EQ(again.Apply1Way(Context::Background(), good, rec.Callback()).error().Message(),
            "failed to change review:no room");
  EXPECT_EQ(rec.calls.size(), 1u);
}

TEST(ReviewMatcherTest, ModifyStopsBeforeTheNextRuleOnRecordedErrors) {
  ReviewList s = {MakeReview(1, "a")};
  Recorder rec;
  ReviewMatcher m(s, {}, rec.Options());
  const std::vector<std::string> rules = {"match_source_re(file, \"(\") || any()", "any()"};
  auto r = m.Apply1Way(Context::Background(), rules, rec.Callback());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("invalid regexp '(', err : ")) << r.error().Message();
  EXPECT_EQ(rec.calls, (Calls{{1, 1, 0}}));
}

TEST(ReviewMatcherTest, ProgressHandsOverOnlyWhatTheTaskLogs) {
  // 200 pairs: a task logging with done x 100 / total logs at every 10th
  // pair, so only those (and the first) are handed over.
  ReviewList s = {MakeReview(1, "a"), MakeReview(2, "b"), MakeReview(3, "c"), MakeReview(4, "d")};
  ReviewList t;
  for (int i = 0; i < 50; ++i) t.push_back(MakeReview(10 + i, "t"));
  Recorder rec;
  ReviewMatcher m(s, t, rec.Options());
  ASSERT_TRUE(m.Apply2Way(Context::Background(), {}, rec.Callback()));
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
  for (const Case& c : cases) EXPECT_EQ(PathBase(c.path), c.base) << c.path;
  proto::Review::Location a, b;
  a.set_warnclass("W");
  a.set_file("one/x.c");
  b.set_warnclass("W");
  b.set_file("two/x.c/");
  EXPECT_EQ(LocationKey(a), LocationKey(b));

  // The current pair as one JSON line per present review, lower-camel names.
  ReviewList src = {MakeReview(1, "a")};
  src[0]->mutable_review_data()->set_origin_id("o");
  ReviewList none;
  ReviewMatcher m(src, none, {.logger = NewLogger({}, {})});
  std::string seen;
  const std::vector<std::string> rules = {"any()"};
  ASSERT_TRUE(
      m.Apply1Way(Context::Background(), rules, [&](const ReviewPair&, size_t) -> Result<void> {
        seen = m.LogIter();
        return {};
      }));
  EXPECT_EQ(seen,
            R"({"invariant":"a","reviewData":{"status":"Undecided","severity":"Unspecified",)"
            R"("action":"Undecided","originId":"o"},"locations":[{"warnClass":"W","file":"a.c",)"
            R"("line":1}],"id":"1"})"
            "\n");
}

}  // namespace
}  // namespace rv::engine
