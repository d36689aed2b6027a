#include "engine/rule_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "engine/review_matcher.h"

namespace rv::engine {
namespace {

using Texts = std::vector<std::string>;

Texts Sorted(std::span<const std::string_view> views) {
  Texts out(views.begin(), views.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Everything the context keeps for the review in a slot, read through it.
struct Seen {
  std::vector<Texts> fields;  // per Field
  std::vector<int64_t> lines;
  Texts stripped;
  std::vector<Texts> cuts;  // per (expression, end) of kCuts, then per go-path expression

  bool operator==(const Seen&) const = default;
};

// The field the cut lists are taken of, and the expressions they are cut by.
constexpr Field kCutField = Field::kFunction;
const char* const kExpressions[] = {"^fn_[0-9]+_", "_[0-9]+$", "[a-z]+/"};

Seen ThroughContext(RuleContext& ctx, int slot) {
  Seen s;
  for (size_t f = 0; f < kFieldCount; ++f)
    s.fields.push_back(Sorted(ctx.FieldValuesOf(slot, static_cast<Field>(f)).Values()));
  const std::span<const int64_t> lines = ctx.LineValuesOf(slot);
  s.lines.assign(lines.begin(), lines.end());
  const std::span<const std::string_view> stripped = ctx.StrippedFilesOf(slot);
  EXPECT_TRUE(std::ranges::is_sorted(stripped));
  s.stripped = Sorted(stripped);
  for (const char* e : kExpressions) {
    const RE2& re = *ctx.Regex(e);
    for (CutAt at : {CutAt::kStart, CutAt::kEnd}) {
      const std::span<const std::string_view> cut = ctx.CutValuesOf(slot, kCutField, re, at);
      EXPECT_TRUE(std::ranges::is_sorted(cut));
      s.cuts.push_back(Sorted(cut));
    }
    const std::span<const std::string_view> cut = ctx.StrippedCutFilesOf(slot, re);
    EXPECT_TRUE(std::ranges::is_sorted(cut));
    s.cuts.push_back(Sorted(cut));
  }
  return s;
}

// The same values computed afresh from the review (none for an absent one).
Seen Afresh(const proto::Review* r) {
  Seen s;
  if (!r) {
    s.fields.resize(kFieldCount);
    s.cuts.resize(std::size(kExpressions) * 3);
    return s;
  }
  for (size_t f = 0; f < kFieldCount; ++f) {
    FieldValueList list;
    CollectFieldValues(*r, static_cast<Field>(f), &list);
    s.fields.push_back(Sorted(list.Values()));
  }
  CollectLineValues(*r, &s.lines);
  std::string arena;
  std::vector<std::string_view> views;
  StrippedFiles(*r, &arena, &views);
  s.stripped = Sorted(views);
  static const std::vector<std::unique_ptr<RE2>> compiled = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const char* e : kExpressions) out.push_back(std::make_unique<RE2>(e));
    return out;
  }();
  for (const auto& expression : compiled) {
    const RE2& re = *expression;
    FieldValueList values;
    for (CutAt at : {CutAt::kStart, CutAt::kEnd}) {
      CutFieldValues(*r, kCutField, re, at, &values, &views);
      s.cuts.push_back(Sorted(views));
    }
    StrippedCutFiles(*r, re, &values, &arena, &views);
    s.cuts.push_back(Sorted(views));
  }
  return s;
}

// Locations drawn at random, so that reviews differ in every kept value.
void Relocate(std::mt19937& rng, proto::Review* r) {
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  r->clear_locations();
  r->set_invariant("inv" + std::to_string(pick(50)));
  for (int k = 1 + pick(3); k > 0; --k) {
    auto* l = r->add_locations();
    l->set_line(static_cast<uint32_t>(pick(40)));
    l->set_warnclass("W" + std::to_string(pick(4)));
    l->set_file("src/m" + std::to_string(pick(9)) +
                (pick(2) ? "@v1." + std::to_string(pick(3)) : "") + "/f" +
                std::to_string(pick(30)) + ".go");
    l->set_function("fn_" + std::to_string(pick(20)) + "_" + std::to_string(pick(20)));
    l->set_mtid(pick(2) ? "ret" : "index");
    l->set_trace_hash(std::string(1 + pick(3), static_cast<char>(pick(256))));
  }
}

// Walks of many pairs over more reviews than the context keeps, in the
// orders the matcher walks in (a source with a run of targets) and at
// random, with absent reviews and one review in both slots, with values kept
// across pairs and without: every value read through the context is the
// review's own, also after the other slot's lookups made room, and after a
// review at a kept address was changed and the context told so.
TEST(RuleContextTest, KeptValuesAreThoseOfTheReviewInTheSlot) {
  const struct {
    const char* name;
    size_t recurring;  // told KeepValues; 0: not called
    size_t run;        // targets a source meets in a row
  } cases[] = {
      {"only the current pair's", 0, 700},
      {"kept across pairs, the run fits", 300, 250},
      {"kept across pairs, the run does not fit", 300, 700},
      {"kept across pairs as many as may be", RuleContext::kHeldReviews,
       RuleContext::kHeldReviews + 50},
      {"too many recur to keep", RuleContext::kHeldReviews + 1, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    const size_t n = RuleContext::kHeldReviews * 2 + 100;
    std::vector<proto::Review> reviews(n);
    for (proto::Review& r : reviews) Relocate(rng, &r);
    RuleContext ctx;
    if (c.recurring) ctx.KeepValues(c.recurring);
    auto check = [&](proto::Review* first, proto::Review* second) {
      ctx.SetPair(first, second);
      // The first slot's values are read before the second's lookup may
      // make room, and must still hold after it.
      const FieldValueList& files = ctx.FieldValuesOf(0, Field::kFile);
      const std::span<const std::string_view> stripped = ctx.StrippedFilesOf(0);
      const Seen second_seen = ThroughContext(ctx, 1);
      const Seen want_first = Afresh(first);
      EXPECT_EQ(Sorted(files.Values()), want_first.fields[static_cast<size_t>(Field::kFile)]);
      EXPECT_EQ(Sorted(stripped), want_first.stripped);
      EXPECT_EQ(ThroughContext(ctx, 0), want_first);
      EXPECT_EQ(second_seen, Afresh(second));
    };
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // A source with every target in a window, each window several times.
      for (size_t s = 0; s < 3; ++s) {
        const size_t begin = rng() % n;
        for (int again = 0; again < 2; ++again) {
          proto::Review* source = &reviews[rng() % n];
          for (size_t j = 0; j < c.run; ++j) check(source, &reviews[(begin + j) % n]);
        }
        if (HasFailure()) return;
      }
      // At random, with absent reviews and the same review twice.
      for (int k = 0; k < 1000; ++k) {
        proto::Review* a = rng() % 10 == 0 ? nullptr : &reviews[rng() % n];
        proto::Review* b = rng() % 10 == 0 ? a : &reviews[rng() % n];
        if (rng() % 10 == 0) b = nullptr;
        check(a, b);
      }
      if (HasFailure()) return;
      // Records change between runs at the same addresses.
      for (proto::Review& r : reviews) Relocate(rng, &r);
      ctx.ForgetValues();
    }
  }
}

// A run starts with ForgetValues: the review at an address may be another
// since, even the one the slot still holds.
TEST(RuleContextTest, ForgetValuesDropsWhatAnAddressHeld) {
  const struct {
    const char* name;
    bool keep;       // values kept across pairs
    bool same_pair;  // the slots keep their reviews; otherwise they swap
  } cases[] = {
      {"the slots hold the same reviews", false, true},
      {"kept: the slots hold the same reviews", true, true},
      {"kept: the reviews swap slots", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(3);
    proto::Review a, b;
    Relocate(rng, &a);
    Relocate(rng, &b);
    RuleContext ctx;
    if (c.keep) ctx.KeepValues(2);
    ctx.SetPair(&a, &b);
    ASSERT_EQ(ThroughContext(ctx, 0), Afresh(&a));
    ASSERT_EQ(ThroughContext(ctx, 1), Afresh(&b));
    const Seen before = Afresh(&a);
    do {
      Relocate(rng, &a);
    } while (Afresh(&a).fields == before.fields || Afresh(&a).cuts == before.cuts);
    ctx.ForgetValues();
    if (c.same_pair) {
      ctx.SetPair(&a, &b);
      EXPECT_EQ(ThroughContext(ctx, 0), Afresh(&a));
      EXPECT_EQ(ThroughContext(ctx, 1), Afresh(&b));
    } else {
      ctx.SetPair(&b, &a);
      EXPECT_EQ(ThroughContext(ctx, 0), Afresh(&b));
      EXPECT_EQ(ThroughContext(ctx, 1), Afresh(&a));
    }
  }
}

// Two runs of one matcher over records changed in place between them, each
// rule walking every pair: the second run sees the new locations, on one
// thread (the matcher's own context) and on several.
TEST(RuleContextTest, ASecondRunSeesRecordsChangedSinceTheFirst) {
  const std::vector<std::string> rules = {
      "!(!(same_go_path() && match_suffix_re(function, \"^fn_[0-9]+_\")))",
      "!(!match_loc(warnclass, mtid))", "!(!match_go_path(\"^src/\"))"};
  using Calls = std::vector<std::tuple<uint64_t, uint64_t, size_t>>;
  const struct {
    size_t sources, targets, workers;
  } cases[] = {{1, 1, 1}, {20, 40, 1}, {20, 40, 3}};
  for (const auto& c : cases) {
    const size_t workers = c.workers;
    SCOPED_TRACE(testing::Message() << c.sources << " x " << c.targets << " on " << workers);
    std::mt19937 rng(5);
    ReviewList sources, targets;
    for (uint64_t id = 1; id <= c.sources + c.targets; ++id) {
      auto r = std::make_shared<proto::Review>();
      r->set_id(id);
      Relocate(rng, r.get());
      (id <= c.sources ? sources : targets).push_back(r);
    }
    ReviewMatcherOptions options;
    options.logger = NewLogger({}, {});
    options.workers = workers;
    auto run = [&](ReviewMatcher& matcher) {
      Calls calls;
      PairSteps steps;
      steps.record = [&](const ReviewPair& p, size_t rule, TargetChange&&) {
        calls.emplace_back(p[0]->id(), p[1]->id(), rule);
      };
      const Result<void> r = matcher.Apply2Way(Context::Background(), rules, steps);
      EXPECT_TRUE(r) << r.error().Message();
      EXPECT_EQ(matcher.WalkThreads(), workers);
      return calls;
    };
    ReviewMatcher matcher(sources, targets, options);
    // One pair matches in the first run.
    *targets[0]->mutable_locations() = sources[0]->locations();
    const Calls first = run(matcher);
    ASSERT_FALSE(first.empty());
    // The records change until a fresh matcher sees other matches.
    Calls want = first;
    for (int attempt = 0; attempt < 100 && want == first; ++attempt) {
      for (const ReviewList* list : {&sources, &targets})
        for (const ReviewPtr& r : *list) Relocate(rng, r.get());
      ReviewMatcher fresh(sources, targets, options);
      want = run(fresh);
    }
    ASSERT_NE(want, first);
    EXPECT_EQ(run(matcher), want);
  }
}

}  // namespace
}  // namespace rv::engine
