#include "engine/pair_index.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/environments.h"
#include "engine/review_matcher.h"
#include "engine/rule_context.h"

namespace rv::engine {
namespace {

using Kind = PairIndex::Test::Kind;

std::string TestsText(std::string_view rule) {
  RuleContext ctx(NewLogger({}, {}));
  const auto env = NewPairEnvironment(&ctx);
  auto program = rules::Compile(rule, env);
  EXPECT_TRUE(program.has_value()) << rule;
  if (!program) return "";
  // The tests of an alternative, each followed by a blank; alternatives
  // separated by "| ".
  std::string out;
  for (const auto& alternative : PairIndex::UsableTests(*program)) {
    if (!out.empty()) out += "| ";
    for (const auto& t : alternative) {
      out += t.kind == Kind::kInvariant     ? "inv"
             : t.kind == Kind::kShareValues ? "share:"
                                            : "equal:";
      out += t.field + " ";
    }
  }
  return out;
}

TEST(PairIndexTest, UsableTestsComeBeforeAnythingThatActs) {
  const struct {
    const char* rule;
    const char* tests;
  } cases[] = {
      {"match_inv()", "inv "},
      {"unprocessed() && triaged_v1() && match_inv()", "inv "},
      {"unprocessed() && match_loc(warnclass, file, line)",
       "share:warnclass share:file share:line "},
      {"match_loc_strict(file) && match_inv()", "equal:file inv "},
      // A call that may change markup or record an error ends the search.
      {"match_source_re(file, \"x\") && match_inv()", "inv "},
      {"match_source_re(file, \"(\") && match_inv()", ""},  // records an error on every pair
      {"match_source(file, \"a.c\") && match_suffix_re(function, \"^x_\", \"^y_\") && match_inv()",
       "inv "},
      {"match_source(file, 3) && match_inv()", ""},
      {"match_source(line, 3) && match_inv()", "inv "},
      {"match_inv() && match_source_re(file, \"x\") && match_loc(file)", "inv share:file "},
      // Only a test every true result needs.
      {"match_inv() || unprocessed()", ""},
      {"!match_inv()", ""},
      {"unprocessed()", ""},
      // An `||` needs a test in every operand and offers each one's.
      {"unprocessed() && triaged_v1() && "
       "(match_loc(warnclass, file, mtid, line) || match_loc(warnclass, function, mtid))",
       "share:warnclass share:file share:mtid share:line | share:warnclass share:function "
       "share:mtid "},
      {"match_inv() || match_loc_strict(file) && unprocessed() || match_loc(line)",
       "inv | equal:file | share:line "},
      {"match_inv() || (unprocessed() && !match_loc(file))", ""},
      {"!(match_inv() || match_loc(file))", ""},
      {"(match_inv() || match_loc(file)) == true", ""},
      // Operand conditions of an `&&` multiply out.
      {"(match_inv() || match_loc(file)) && unprocessed() && (match_loc(line) || match_loc(tool))",
       "inv share:line | inv share:tool | share:file share:line | share:file share:tool "},
      // Nested chains are looked into, impure calls end the search there.
      {"unprocessed() && (triaged_v1() && (match_loc(file) && match_source_id(3)) && match_inv())",
       "share:file "},
      {"(match_source_id(3) || match_inv()) && match_loc(file)", ""},
      {"(match_inv() && match_source_id(3)) || match_loc(file)", "inv | share:file "},
      {"(match_inv() || match_source_re(file, \"(\")) && match_loc(file)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(TestsText(c.rule), c.tests);
  }
}

enum class Markup { kUntriaged, kTriaged };
using enum Markup;

ReviewPtr MakeReview(uint64_t id, std::string invariant, std::vector<std::string> files,
                     uint32_t line, Markup markup) {
  auto r = std::make_shared<proto::Review>();
  r->set_id(id);
  r->set_invariant(std::move(invariant));
  auto* d = r->mutable_review_data();
  d->set_status(markup == kTriaged ? "Confirmed" : "Undecided");
  d->set_severity("Unspecified");
  d->set_action("Undecided");
  for (auto& f : files) {
    auto* l = r->add_locations();
    l->set_warnclass("W" + std::to_string(id % 3));
    l->set_file(std::move(f));
    l->set_line(line);
  }
  return r;
}

TEST(PairIndexTest, CandidatesAreTheTargetsSharingAKey) {
  ReviewList targets = {
      MakeReview(10, "a", {"x.c"}, 1, kUntriaged), MakeReview(11, "b", {"y.c"}, 2, kUntriaged),
      MakeReview(12, "a", {"y.c", "z.c"}, 3, kUntriaged), MakeReview(13, "c", {}, 4, kUntriaged)};
  std::vector<proto::Review*> raw;
  for (auto& t : targets) raw.push_back(t.get());
  RuleContext ctx(NewLogger({}, {}));
  const auto env = NewPairEnvironment(&ctx);
  std::vector<rules::Program> programs;
  programs.push_back(*rules::Compile("match_inv()", env));
  programs.push_back(*rules::Compile("match_loc(file)", env));
  auto index = PairIndex::ForRules(programs, raw);
  ASSERT_TRUE(index.has_value());
  std::vector<uint32_t> got;
  index->Candidates(*MakeReview(1, "a", {"z.c"}, 9, kTriaged), &got);
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 2}));  // by invariant 0 and 2; by file 2, once
  index->Candidates(*MakeReview(2, "q", {"y.c"}, 9, kTriaged), &got);
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2}));
  // A rule without a usable test means every pair must be evaluated.
  programs.push_back(*rules::Compile("unprocessed()", env));
  EXPECT_FALSE(PairIndex::ForRules(programs, raw).has_value());
}

// What a run hands to its callback and to the progress task.
struct Trace {
  std::vector<std::tuple<uint64_t, uint64_t, size_t>> calls;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  std::string error;  // empty when the run succeeded
};

// How RunOnCopies sets up a run.
struct RunSetup {
  bool same_list = false;      // the sources stand for the targets too (process-all)
  bool by_invariants = false;  // ReviewMatcherOptions::match_by_invariants
};

Trace RunOnCopies(const ReviewList& sources, const ReviewList& targets,
                  std::vector<std::string> rules, RunSetup setup = {}) {
  ReviewList s, t;
  for (const auto& r : sources) s.push_back(std::make_shared<proto::Review>(*r));
  if (setup.same_list) {
    t = s;
  } else {
    for (const auto& r : targets) t.push_back(std::make_shared<proto::Review>(*r));
  }
  Trace trace;
  ReviewMatcherOptions options;
  options.logger = NewLogger({}, {});
  options.match_by_invariants = setup.by_invariants;
  options.progress = [&](const Progress& p) { trace.progress.emplace_back(p.total, p.done); };
  ReviewMatcher matcher(s, t, options);
  auto copy_markup = [&](const ReviewPair& p, size_t rule) -> Result<void> {
    trace.calls.emplace_back(p[0]->id(), p[1]->id(), rule);
    *p[1]->mutable_review_data() = p[0]->review_data();  // later rules see the change
    return {};
  };
  if (auto run = matcher.Apply2Way(Context::Background(), rules, copy_markup); !run) {
    trace.error = run.error().Message();
  }
  return trace;
}

// The indexed walk must be indistinguishable from evaluating every pair: a
// last rule that never yields true and has no usable test forces the full
// walk, and both runs must give the same callbacks and progress.
TEST(PairIndexTest, IndexedRunsMatchTheFullWalk) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const char* kNever = "match_source_re(invariant, \"^never$\")";
  const std::vector<std::vector<std::string>> rule_sets = {
      {"unprocessed() && match_inv()"},
      {"unprocessed() && triaged_v1() && match_inv()",
       "unprocessed() && match_loc(warnclass, file, line)"},
      {"match_loc(file) && unprocessed()", "match_loc_strict(file, warnclass)"},
      {"match_inv()", "processed() && match_loc(file)"},
      {"match_source_re(file, \"f[0-3]\") && match_loc(file, line) && unprocessed()"},
  };
  for (int round = 0; round < 20; ++round) {
    ReviewList sources, targets;
    const int n = 20 + pick(60);
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> files;
      for (int k = pick(3); k > 0; --k) files.push_back("f" + std::to_string(pick(6)) + ".c");
      sources.push_back(MakeReview(i + 1, "i" + std::to_string(pick(n)), files, pick(5),
                                   pick(2) ? kTriaged : kUntriaged));
      targets.push_back(MakeReview(1000 + i, "i" + std::to_string(pick(n)), files, pick(5),
                                   pick(4) == 0 ? kTriaged : kUntriaged));
    }
    for (const auto& rules : rule_sets) {
      for (bool same : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " rules " << rules[0]
                                          << (same ? " one list" : " two lists"));
        std::vector<std::string> full = rules;
        full.push_back(kNever);
        const Trace indexed = RunOnCopies(sources, targets, rules, {.same_list = same});
        const Trace walked = RunOnCopies(sources, targets, full, {.same_list = same});
        EXPECT_EQ(indexed.calls, walked.calls);
        EXPECT_EQ(indexed.progress, walked.progress);
        EXPECT_EQ(indexed.error, "");
        EXPECT_EQ(walked.error, "");
      }
    }
  }
  // A rule that records an error ends the walk at the next pair, whether or
  // not that pair is a candidate; at the very last pair the walk finishes.
  ReviewList many_sources, many_targets;
  for (int i = 0; i < 60; ++i) {
    many_sources.push_back(
        MakeReview(i + 1, i == 0 ? "shared" : "s" + std::to_string(i), {"a.c"}, 1, kTriaged));
    many_targets.push_back(
        MakeReview(100 + i, i == 0 ? "shared" : "t" + std::to_string(i), {"a.c"}, 1, kUntriaged));
  }
  const ReviewList last_sources = {MakeReview(1, "x", {"a.c"}, 1, kTriaged),
                                   MakeReview(2, "y", {"a.c"}, 1, kTriaged)};
  const ReviewList last_targets = {MakeReview(3, "z", {"a.c"}, 1, kUntriaged),
                                   MakeReview(4, "y", {"a.c"}, 1, kUntriaged)};
  const struct {
    const char* name;
    const ReviewList& sources;
    const ReviewList& targets;
    const char* rule;
  } failing[] = {
      {"number as a field value", many_sources, many_targets,
       "match_inv() && match_source(file, 5)"},
      {"bad expression", many_sources, many_targets, "match_inv() && match_source_re(file, \"(\")"},
      {"at the last pair", last_sources, last_targets, "match_inv() && match_source(file, 5)"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    const Trace indexed = RunOnCopies(c.sources, c.targets, {c.rule});
    const Trace walked = RunOnCopies(c.sources, c.targets, {c.rule, "!any()"});
    EXPECT_NE(indexed.error, "");
    EXPECT_EQ(indexed.error, walked.error);
    EXPECT_EQ(indexed.progress, walked.progress);
  }

  // Matching by invariants takes the same path.
  ReviewList s = {MakeReview(1, "a", {"x.c"}, 1, kTriaged),
                  MakeReview(2, "b", {"x.c"}, 1, kTriaged)};
  ReviewList t = {MakeReview(3, "b", {"x.c"}, 1, kUntriaged),
                  MakeReview(4, "a", {"x.c"}, 1, kUntriaged)};
  const Trace by_inv = RunOnCopies(s, t, {"any()"}, {.by_invariants = true});
  EXPECT_EQ(by_inv.calls, (decltype(by_inv.calls){{1, 4, 0}, {2, 3, 0}}));
  EXPECT_EQ(by_inv.progress.back(), (std::pair<uint64_t, uint64_t>{4, 4}));
}

}  // namespace
}  // namespace rv::engine
