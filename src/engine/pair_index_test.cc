#include "engine/pair_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>

#include "engine/environments.h"
#include "engine/modifier.h"
#include "engine/review_matcher.h"
#include "engine/rule_context.h"
#include "formats/proto_json.h"
#include "formats/review_file.h"
#include "support/formats/exchange_texts.h"

namespace rv::engine {
namespace {

using Kind = PairIndex::Test::Kind;

// A test as the cases below write it.
std::string TestText(const PairIndex::Test& t) {
  auto expressions = [&] { return "(" + t.source_expression + "|" + t.target_expression + ")"; };
  switch (t.kind) {
    case Kind::kInvariant: return "inv";
    case Kind::kShareValues: return "share:" + t.field;
    case Kind::kEqualValues: return "equal:" + t.field;
    case Kind::kShareCutStarts: return "suffix:" + t.field + expressions();
    case Kind::kShareCutEnds: return "prefix:" + t.field + expressions();
    case Kind::kShareStrippedFiles: return "gopath";
    case Kind::kShareStrippedCutFiles: return "gopath" + expressions();
    case Kind::kSourcePasses:
    case Kind::kTargetPasses: {
      std::string out = (t.kind == Kind::kSourcePasses ? "src:" : "tgt:") +
                        std::string(FunctionName(t.function)) + "(";
      for (size_t k = 0; k < t.args.size(); ++k) {
        const rules::Value& v = t.args[k];
        if (k > 0) out += ",";
        out += v.kind == rules::Kind::kInt    ? std::to_string(v.i)
               : v.kind == rules::Kind::kBool ? (v.b ? "true" : "false")
                                              : "'" + v.s + "'";
      }
      return out + ")";
    }
    case Kind::kNone: break;
  }
  return "none";
}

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
    for (const auto& t : alternative) out += TestText(t) + " ";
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
      {"match_source_re(file, \"x\") && match_inv()", "src:match_source_re('file','x') inv "},
      {"match_source_re(file, \"(\") && match_inv()", ""},  // records an error on every pair
      {"match_source(file, \"a.c\") && match_suffix_re(function, \"^x_\", \"^y_\") && match_inv()",
       "src:match_source('file','a.c') suffix:function(^x_|^y_) inv "},
      {"match_source(file, 3) && match_inv()", ""},
      {"match_source(line, 3) && match_inv()", "src:match_source('line',3) inv "},
      {"match_inv() && match_source_re(file, \"x\") && match_loc(file)",
       "inv src:match_source_re('file','x') share:file "},
      {"source_review(\"x\") && match_inv()", ""},
      // The cutting and stripping functions: a test per call, each side
      // with its expression; texts after the two expressions are never
      // compiled.
      {"same_go_path() && unprocessed()", "gopath "},
      {"match_go_path(\"^src/\")", "gopath(^src/|^src/) "},
      {"match_go_path(\"^a/\", \" ^b/ \", \"(\")", "gopath(^a/| ^b/ ) "},
      {"match_suffix_re(function, \"^x\")", "suffix:function(^x|^x) "},
      {"match_prefix_re(\"FILE\", \"[.]c$\", \"[.]h$\", \"(\")", "prefix:FILE([.]c$|[.]h$) "},
      {"match_suffix_re(line, \"x\")", "suffix:line(x|x) "},
      // ... but none when an expression does not compile, is missing or is
      // known only when the rule runs: such a call may record an error.
      {"match_go_path(\"(\") && match_inv()", ""},
      {"match_suffix_re(function, \"^x\", \"(\") && match_inv()", ""},
      {"match_suffix_re(function) && match_inv()", ""},
      {"match_prefix_re(file, source_reviewed_by()) && match_inv()", ""},
      {"match_go_path(target_reviewed_by()) && match_inv()", ""},
      // Filters: every argument known when compiled, none for other kinds.
      {"match_target_id(5, 7) && unprocessed()", "tgt:match_target_id(5,7) "},
      {"match_source_id() && match_inv()", "src:match_source_id() inv "},
      {"match_source_range(-1, -1) || match_target_range(1, 2)",
       "src:match_source_range(-1,-1) | tgt:match_target_range(1,2) "},
      {"match_source_inv(\"a\", \"\") && match_target_inv(\"b\") && match_loc(tool)",
       "src:match_source_inv('a','') tgt:match_target_inv('b') share:tool "},
      {"match_target(file, \"ü.c\") && match_source(file, true)",
       "tgt:match_target('file','ü.c') src:match_source('file',true) "},
      {"match_target(file, source_reviewed_by()) && match_inv()", ""},
      {"match_target_re(target_reviewed_by(), \"x\") && match_inv()", ""},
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
      {"unprocessed() && (triaged_v1() && (match_loc(file) && source_review(\"x\")) && "
       "match_inv())",
       "share:file "},
      {"(source_review(\"x\") || match_inv()) && match_loc(file)", ""},
      {"(match_inv() && source_review(\"x\")) || match_loc(file)", "inv | share:file "},
      {"unprocessed() && (triaged_v1() && (match_loc(file) && match_source_id(3)) && match_inv())",
       "share:file src:match_source_id(3) inv "},
      {"(match_source_id(3) || match_inv()) && match_loc(file)",
       "src:match_source_id(3) share:file | inv share:file "},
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

// Thousands of distinct keys (the tables grow and their searches collide)
// next to a key most targets hold: the candidates are exactly the targets
// agreeing with the source, whichever test is looked up, merged or checked.
TEST(PairIndexTest, CandidatesAmongManyKeysAndAKeyManyTargetsHold) {
  ReviewList targets;
  for (int i = 0; i < 6000; ++i) {
    std::vector<std::string> files = {"f" + std::to_string(i % 5)};
    if (i % 4 == 0) files.push_back("g" + std::to_string(i % 11));
    targets.push_back(MakeReview(100 + i, i % 3 == 0 ? "common" : "i" + std::to_string(i % 2500),
                                 std::move(files), 1, kUntriaged));
  }
  std::vector<proto::Review*> raw;
  for (auto& t : targets) raw.push_back(t.get());
  // Every kind of source: the targets' own keys, ones no target holds.
  ReviewList sources = {MakeReview(1, "common", {"g3", "f4"}, 1, kTriaged),
                        MakeReview(2, "absent", {"f1"}, 1, kTriaged),
                        MakeReview(3, "i8", {"none"}, 1, kTriaged)};
  for (int i = 0; i < 6000; i += 29) sources.push_back(targets[i]);
  auto shares_file = [](const proto::Review& a, const proto::Review& b) {
    for (const auto& x : a.locations())
      for (const auto& y : b.locations())
        if (x.file() == y.file()) return true;
    return false;
  };
  const struct {
    std::vector<const char*> rules;
    bool (*pairs)(bool same_invariant, bool share_file);
  } cases[] = {
      {{"match_inv() && match_loc(file)"}, [](bool inv, bool file) { return inv && file; }},
      // Every target has line 1: a test all pass, checked target by target.
      {{"match_loc(file) && (match_inv() || match_loc(line))"},
       [](bool, bool file) { return file; }},
      {{"match_inv()", "match_loc(file)"}, [](bool inv, bool file) { return inv || file; }},
      {{"match_loc(file)"}, [](bool, bool file) { return file; }},
  };
  RuleContext ctx(NewLogger({}, {}));
  const auto env = NewPairEnvironment(&ctx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules[0]);
    std::vector<rules::Program> programs;
    for (const char* rule : c.rules) programs.push_back(*rules::Compile(rule, env));
    auto index = PairIndex::ForRules(programs, raw);
    ASSERT_TRUE(index.has_value());
    PairIndex::Marks marks;
    for (const auto& s : sources) {
      SCOPED_TRACE(s->id());
      std::vector<uint32_t> want;
      for (uint32_t j = 0; j < raw.size(); ++j) {
        if (c.pairs(s->invariant() == raw[j]->invariant(), shares_file(*s, *raw[j]))) {
          want.push_back(j);
        }
      }
      std::vector<uint32_t> got;
      index->Candidates(*s, &got, &marks);
      EXPECT_EQ(got, want);
    }
  }
}

// A review with one location per (file, function, line), for the cases of
// the cutting tests and filters.
struct Loc {
  std::string file, function;
  uint32_t line = 1;
};
ReviewPtr ReviewAt(uint64_t id, std::string invariant, std::vector<Loc> locations) {
  auto r = MakeReview(id, std::move(invariant), {}, 1, kUntriaged);
  for (auto& l : locations) {
    auto* loc = r->add_locations();
    loc->set_file(std::move(l.file));
    loc->set_function(std::move(l.function));
    loc->set_line(l.line);
  }
  return r;
}

TEST(PairIndexTest, CandidatesOfTheCuttingTestsAndFilters) {
  const ReviewList targets = {
      ReviewAt(1000, "i0", {{"m@v1/a.c", "x_f", 1}}),
      ReviewAt(1001, "i1", {{"m@v2/a.c", "y_f", 2}}),
      ReviewAt(1002, "i2", {{"m/b.c", "f", 3}}),
      ReviewAt(1003, "i3", {{"src/ü@β/c.c", "ф_f", 4}}),
      ReviewAt(1004, "i4", {}),
      ReviewAt(1005, "i5", {{"n/a.c", "", 9}, {"m/b.c", "g", 9}}),
  };
  std::vector<proto::Review*> raw;
  for (auto& t : targets) raw.push_back(t.get());
  const struct {
    const char* rule;
    ReviewPtr source;
    std::vector<uint32_t> candidates;
  } cases[] = {
      // Module versions stripped on both sides, the expressions' matches cut.
      {"same_go_path()", ReviewAt(7, "s", {{"m@v9/a.c", "", 1}}), {0, 1}},
      {"same_go_path()", ReviewAt(7, "s", {{"src/ü/c.c", "", 1}}), {3}},
      {"match_go_path(\"^[mn]/\")", ReviewAt(7, "s", {{"m@v9/a.c", "", 1}}), {0, 1, 5}},
      {"match_go_path(\"^m/\", \"^n/\")", ReviewAt(7, "s", {{"m/a.c", "", 1}}), {5}},
      {"match_suffix_re(function, \"^[xy]_\")", ReviewAt(7, "s", {{"", "x_f", 1}}), {0, 1, 2}},
      // A match that does not stand at the start cuts nothing.
      {"match_suffix_re(function, \"f\")", ReviewAt(7, "s", {{"", "x_f", 1}}), {0}},
      {"match_suffix_re(function, \"^ф_\", \"^[xy]_\")",
       ReviewAt(7, "s", {{"", "ф_f", 1}}),
       {0, 1, 2}},
      {"match_prefix_re(function, \"_?f$\")", ReviewAt(7, "s", {{"", "ф_f", 1}}), {3}},
      {"match_prefix_re(invariant, \"[0-9]$\")", ReviewAt(7, "i7", {}), {0, 1, 2, 3, 4, 5}},
      {"match_suffix_re(function, \"^x\") || match_loc(line)",
       ReviewAt(7, "s", {{"", "_f", 9}}),
       {0, 5}},
      // Filters: a target failing one is left out; a source failing one
      // meets nothing of its alternative.
      {"match_target_id(1001, 1003)", ReviewAt(7, "s", {}), {1, 3}},
      {"match_source_id(7) && match_target(file, \"m/b.c\")", ReviewAt(7, "s", {}), {2, 5}},
      {"match_source_id(7) && match_target(file, \"m/b.c\")", ReviewAt(8, "s", {}), {}},
      {"match_source_range(5, 0) && same_go_path()", ReviewAt(7, "s", {{"m/a.c", "", 3}}), {}},
      {"match_source_range(5, 0) && same_go_path()", ReviewAt(7, "s", {{"m/a.c", "", 6}}), {0, 1}},
      {"match_target_range(-1, -1)", ReviewAt(7, "s", {}), {0, 1, 2, 3, 5}},
      {"match_target_re(function, \"^$\") && match_inv() || match_target_inv(\"i2\")",
       ReviewAt(7, "i5", {}),
       {2, 5}},
      {"match_source_inv(\"\")", ReviewAt(7, "", {}), {0, 1, 2, 3, 4, 5}},
  };
  RuleContext ctx(NewLogger({}, {}));
  const auto env = NewPairEnvironment(&ctx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::vector<rules::Program> programs;
    programs.push_back(*rules::Compile(c.rule, env));
    auto index = PairIndex::ForRules(programs, raw);
    ASSERT_TRUE(index.has_value());
    std::vector<uint32_t> got;
    index->Candidates(*c.source, &got);
    EXPECT_EQ(got, c.candidates);
  }
}

// Filters alone are taken only when they let few targets through.
TEST(PairIndexTest, FiltersAloneOnlyWhenSelective) {
  ReviewList targets;
  for (int i = 0; i < 2000; ++i) targets.push_back(ReviewAt(1000 + i, "i1", {{"a.c", "f", 1}}));
  std::vector<proto::Review*> raw;
  for (auto& t : targets) raw.push_back(t.get());
  RuleContext ctx(NewLogger({}, {}));
  const auto env = NewPairEnvironment(&ctx);
  const struct {
    const char* rule;
    bool indexed;
  } cases[] = {
      {"match_target_id(1001, 1500) && unprocessed()", true},
      {"match_source_id(3)", true},  // no target has it: few sources would
      {"match_target_range(-1, -1)", false},
      {"match_source_inv(\"i1\")", false},
      {"match_source_inv(\"i1\") && match_target_id(1001)", true},
      {"match_source_inv(\"i1\") && match_inv()", true},  // a keyed test
      {"match_inv() || match_target_re(file, \".\")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::vector<rules::Program> programs;
    programs.push_back(*rules::Compile(c.rule, env));
    EXPECT_EQ(PairIndex::ForRules(programs, raw).has_value(), c.indexed);
  }
}

// What a run hands to its callback and to the progress task.
struct Trace {
  std::vector<std::tuple<uint64_t, uint64_t, size_t>> calls;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  std::string error;    // empty when the run succeeded
  std::string targets;  // the targets' markup after the run (two-step callbacks)
  size_t threads = 1;   // what the walk ran on
};

// How RunOnCopies sets up a run.
struct RunSetup {
  bool same_list = false;      // the sources stand for the targets too (process-all)
  bool by_invariants = false;  // ReviewMatcherOptions::match_by_invariants
  // 0: one plain callback. Otherwise a callback in two steps, with
  // ReviewMatcherOptions::workers set to this.
  size_t workers = 0;
  // The change step fails on this (source id, target id) pair.
  std::optional<std::pair<uint64_t, uint64_t>> fail_at;
  bool throw_instead = false;  // ... by throwing
  bool visit_repeats = false;  // ReviewMatcherOptions::visit_repeats
  MinimizeStrategy strategy = MinimizeStrategy::kOneGroup;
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
  options.workers = setup.workers;
  options.visit_repeats = setup.visit_repeats;
  options.minimize_strategy = setup.strategy;
  ReviewMatcher matcher(s, t, options);
  auto copy_markup = [&](const ReviewPair& p, size_t rule) -> Result<void> {
    trace.calls.emplace_back(p[0]->id(), p[1]->id(), rule);
    *p[1]->mutable_review_data() = p[0]->review_data();  // later rules see the change
    return {};
  };
  Result<void> run;
  if (setup.workers == 0) {
    run = matcher.Apply2Way(Context::Background(), rules, copy_markup);
  } else {
    PairSteps steps;
    steps.change = [&](const ReviewPair& p, size_t, TargetChange* memo) -> Result<void> {
      if (setup.fail_at == std::pair(p[0]->id(), p[1]->id())) {
        if (setup.throw_instead) throw std::runtime_error("thrown on the pair");
        return Fail(Error("no copy"));
      }
      memo->before = p[1]->review_data();
      // A comment per change: a target's outcome depends on what happened
      // to it before.
      *p[1]->mutable_review_data() = p[0]->review_data();
      p[1]->add_comments()->set_text(std::to_string(p[0]->id()));
      memo->after = p[1]->review_data();
      return {};
    };
    steps.record = [&](const ReviewPair& p, size_t rule, TargetChange&& memo) {
      trace.calls.emplace_back(p[0]->id(), p[1]->id(), rule);
      EXPECT_TRUE(memo.after.has_value());
    };
    run = matcher.Apply2Way(Context::Background(), rules, steps);
    for (const auto& r : t) EXPECT_TRUE(formats::AppendReviewLine(*r, &trace.targets));
  }
  if (!run) trace.error = run.error().Message();
  trace.threads = matcher.WalkThreads();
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

// Random rules over the pair vocabulary: location and invariant tests, the
// cutting and stripping tests, filters on one side, calls that only read,
// calls the index takes for acting (expressions known only when the rule
// runs; some record an error on every pair they run on), combined by &&, ||
// and ! with and without parentheses.
class RuleMaker {
 public:
  explicit RuleMaker(uint32_t seed) : rng_(seed) {}

  std::string Rule() {
    switch (Pick(6)) {
      case 0: return "unprocessed() && triaged_v1() && (" + Expr(2) + ")";
      case 1: return Flat();
      case 2: return Expr(3);
      default: return Keyed(3);
    }
  }

 private:
  // Calls that only read the pair and offer no test.
  static constexpr const char* kReads[] = {
      "unprocessed()", "processed()", "triaged_v1()", "triaged_v2()", "any()",
  };
  // Filters: calls that read one side only, with literal arguments (empty
  // values, unicode, ranges open at either end, ids, expressions).
  static constexpr const char* kFilters[] = {
      "match_source(file, \"f1.c\")",
      "match_target(line, 2)",
      "match_source_re(function, \"g[01]\")",
      "match_target_inv(\"i3\", \"i4\")",
      "match_source_range(1, 2)",
      "match_source_id(3)",
      "match_target_id(1004, 1007)",
      "match_source_id()",
      "match_source_range(-1, -1)",
      "match_target_range(2, 0)",
      "match_source_range(-5, 2)",
      "match_source_inv(\"\", \"i1\")",
      "match_source(file, \"\")",
      "match_target(function, \"ф_g1\")",
      "match_source(line, 3)",
      "match_target_re(file, \"^m@\")",
      "match_source_re(function, \"^ф\")",
      "match_target(file, true)",
      "match_target_re(\"Function\", \"\")",
  };
  // The cutting and stripping calls with literal expressions: tests.
  static constexpr const char* kCuts[] = {
      "same_go_path()",
      "match_go_path(\"^m/\")",
      "match_go_path(\"^[a-z]+/\", \"^n/\")",
      "match_go_path(\"\")",
      "match_go_path(\"f\", \"^src/\", \"(\")",
      "match_suffix_re(function, \"^[xy]_\")",
      "match_suffix_re(function, \"^x_\", \"^y_\")",
      "match_suffix_re(file, \"^m[^/]*/\", \"^n/\", \"(\")",
      "match_suffix_re(function, \"g\")",
      "match_suffix_re(line, \"x\")",
      "match_suffix_re(function, \"^ф_\", \"\")",
      "match_prefix_re(function, \"[0-9]$\")",
      "match_prefix_re(file, \"[.]c$\", \"1[.]c$\")",
      "match_prefix_re(invariant, \"[0-9]$\")",
      "match_prefix_re(\"FILE\", \"@v[12]/\")",
  };
  // Calls the index takes for acting: markup read in ways it does not
  // follow, expressions known only when the rule runs (the source's author
  // is sometimes one that does not compile).
  static constexpr const char* kActs[] = {
      "source_review(\"x\")",
      "source_review_ct().IsZero()",
      "match_suffix_re(function, source_reviewed_by())",
      "match_go_path(target_reviewed_by())",
      "match_source_re(file, source_reviewed_by())",
  };
  // Calls that record an error on every pair they run on.
  static constexpr const char* kFails[] = {
      "match_source(file, 5)",
      "match_target_re(file, \"(\")",
      "match_suffix_re(function, \"(\")",
      "match_go_path(\"^a\", \"(\")",
  };

  template <size_t N>
  const char* OneOf(const char* const (&calls)[N]) {
    return calls[Pick(N)];
  }

  int Pick(int n) { return static_cast<int>(rng_() % n); }

  std::string Fields() {
    static constexpr const char* kFields[] = {"warnclass", "file", "line", "function"};
    std::string out;
    for (int k = 1 + Pick(3); k > 0; --k) {
      if (!out.empty()) out += ", ";
      out += kFields[Pick(4)];
    }
    return out;
  }

  std::string Leaf() {
    const int k = Pick(50);
    if (k < 8) return "match_inv()";
    if (k < 17) return "match_loc(" + Fields() + ")";
    if (k < 20) return "match_loc_strict(" + Fields() + ")";
    if (k < 27) return OneOf(kCuts);
    if (k < 34) return OneOf(kReads);
    if (k < 42) return OneOf(kFilters);
    if (k < 47) return OneOf(kActs);
    return OneOf(kFails);
  }

  // An expression the index can use, with anything that keeps it so around
  // its tests.
  std::string Keyed(int depth) {
    if (depth == 0) {
      switch (Pick(8)) {
        case 0:
        case 1: return "match_loc(" + Fields() + ")";
        case 2: return "match_inv()";
        case 3:
        case 4: return OneOf(kCuts);
        // Filters alone, on one side or both.
        case 5: return OneOf(kFilters);
        case 6: return std::string(OneOf(kFilters)) + " && " + OneOf(kFilters);
        default: return std::string(OneOf(kFilters)) + " && " + OneOf(kCuts);
      }
    }
    switch (Pick(6)) {
      case 0: return "(" + Keyed(depth - 1) + ") || " + Keyed(depth - 1);
      case 1: {
        const char* before = Pick(2) ? OneOf(kReads) : OneOf(kFilters);
        return std::string(before) + " && " + Keyed(depth - 1);
      }
      case 5: {
        // Not usable when the call before acts: one that records an error
        // must do so on the pair the full walk reaches it at.
        const char* before = Pick(2) ? OneOf(kFails) : OneOf(kActs);
        return std::string(before) + " && (" + Keyed(depth - 1) + ")";
      }
      case 2: return Keyed(depth - 1) + " && (" + Expr(depth - 1) + ")";
      case 3: return Keyed(depth - 1) + " || " + Keyed(depth - 1) + " && " + Expr(depth - 1);
      default: return "(" + Keyed(depth - 1) + ")";
    }
  }

  // Leaves joined by && and ||, precedence left to the parser.
  std::string Flat() {
    std::string out = Leaf();
    for (int k = 1 + Pick(4); k > 0; --k) out += (Pick(2) ? " && " : " || ") + Leaf();
    return out;
  }

  std::string Expr(int depth) {
    if (depth == 0 || Pick(4) == 0) return Leaf();
    switch (Pick(5)) {
      case 0: return "!(" + Expr(depth - 1) + ")";
      case 1: return "(" + Flat() + ")";
      default: {
        const char* op = Pick(2) ? " && " : " || ";
        std::string out = "(" + Expr(depth - 1) + ")";
        for (int k = 1 + Pick(2); k > 0; --k) out += op + std::string("(") + Expr(depth - 1) + ")";
        return out;
      }
    }
  }

  std::mt19937 rng_;
};

// Reviews with few distinct values, so that rules match often: shared
// invariants and files, empty locations, triaged and untriaged markup.
ReviewList RandomReviews(std::mt19937& rng, int n, uint64_t first_id, int triaged_in_4) {
  auto pick = [&](int k) { return static_cast<int>(rng() % k); };
  ReviewList out;
  for (int i = 0; i < n; ++i) {
    auto r = std::make_shared<proto::Review>();
    r->set_id(first_id + i);
    r->set_invariant("i" + std::to_string(pick(n / 2 + 1)));
    auto* d = r->mutable_review_data();
    const bool triaged = pick(4) < triaged_in_4;
    d->set_status(triaged ? (pick(2) ? "Confirmed" : "False Positive") : "Undecided");
    d->set_severity("Unspecified");
    d->set_action("Undecided");
    if (triaged && pick(2)) r->add_comments()->set_text("note " + std::to_string(i));
    // Authors that, read as expressions, cut, match everything or do not
    // compile.
    static constexpr const char* kAuthors[] = {"", "g", "^f", "^m/"};
    if (pick(3) == 0) d->set_created_by(kAuthors[pick(std::size(kAuthors))]);
    if (pick(50) == 0) d->set_created_by("(");
    // Files with module versions (the same path under two), unicode and
    // empty ones; functions with prefixes to cut.
    static constexpr const char* kFiles[] = {"m@v1/f1.c",    "m@v2/f1.c",  "m/f1.c", "n/f1.c",
                                             "src/ü@β/f2.c", "src/ü/f2.c", "@",      "",
                                             "a@b\\f3.c"};
    static constexpr const char* kPrefixes[] = {"x_", "y_", "ф_"};
    for (int k = pick(3); k > 0; --k) {
      auto* l = r->add_locations();
      l->set_warnclass("W" + std::to_string(pick(2)));
      l->set_file(pick(3) ? "f" + std::to_string(pick(5)) + ".c" : kFiles[pick(std::size(kFiles))]);
      std::string function = "g" + std::to_string(pick(3));
      if (pick(3) == 0) function = kPrefixes[pick(std::size(kPrefixes))] + function;
      if (pick(12) == 0) function.clear();
      l->set_function(function);
      l->set_line(1 + pick(4));
    }
    out.push_back(r);
  }
  return out;
}

// What a replicate or diff run over copies of the lists leaves: the journal
// and the targets as they are written, the diff report, the progress handed
// over and the error.
struct Outputs {
  std::string journal;
  std::string targets;
  std::string report;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  std::string error;
  std::string diff_error;
  std::string log;  // the verbose and engine lines, without their times
};

// Two runs gave the same outputs; their logs too when `logs`.
void ExpectSameOutputs(const Outputs& x, const Outputs& y, bool logs) {
  EXPECT_EQ(x.journal, y.journal);
  EXPECT_EQ(x.targets, y.targets);
  EXPECT_EQ(x.report, y.report);
  EXPECT_EQ(x.progress, y.progress);
  EXPECT_EQ(x.error, y.error);
  EXPECT_EQ(x.diff_error, y.diff_error);
  if (logs) {
    EXPECT_EQ(x.log, y.log);
  }
}

// How ModifierRun sets up its runs.
struct ModifierSetup {
  bool same_list = false;
  size_t workers = 1;  // ReviewMatcherOptions::workers
  MinimizeStrategy strategy = MinimizeStrategy::kOneGroup;
  bool verbose = false;
  bool visit_repeats = false;  // ReviewMatcherOptions::visit_repeats
  // The snapshot lists the journal's maps take; none when null.
  std::shared_ptr<const SnapshotInfoProvider> snapshots;
};

Outputs ModifierRun(const ReviewList& sources, const ReviewList& targets,
                    const std::vector<std::string>& rules, const ModifierSetup& setup);

Outputs ModifierRun(const ReviewList& sources, const ReviewList& targets,
                    const std::vector<std::string>& rules, bool same_list) {
  return ModifierRun(sources, targets, rules, ModifierSetup{.same_list = same_list});
}

Outputs ModifierRun(const ReviewList& sources, const ReviewList& targets,
                    const std::vector<std::string>& rules, const ModifierSetup& setup) {
  const bool same_list = setup.same_list;
  auto sink = std::make_shared<StringLogSink>();
  Outputs out;
  auto copies = [](const ReviewList& list) {
    ReviewList c;
    for (const auto& r : list) c.push_back(std::make_shared<proto::Review>(*r));
    return c;
  };
  auto options = [&](ReviewList s, ReviewList t) {
    ModifierOptions o;
    o.rules = rules;
    o.sources = s;
    o.targets = same_list ? s : t;
    o.logger = NewLogger({.no_echo = true}, {sink});
    o.verbose = setup.verbose;
    o.matcher.logger = o.logger;
    o.matcher.workers = setup.workers;
    o.matcher.visit_repeats = setup.visit_repeats;
    o.matcher.minimize_strategy = setup.strategy;
    o.snapshots = setup.snapshots;
    o.matcher.progress = [&](const Progress& p) { out.progress.emplace_back(p.total, p.done); };
    return o;
  };
  proto::ReviewModificationJournal journal;
  ModifierOptions replicate = options(copies(sources), copies(targets));
  replicate.journal = &journal;
  std::optional<ReviewList> result;
  if (auto run = Modifier(replicate).Replicate(Context::Background(), &result); !run) {
    out.error = run.error().Message();
  }
  out.journal = test_support::JournalJson(journal).value_or("not written");
  for (const auto& r : result.value_or(ReviewList{})) {
    EXPECT_TRUE(formats::AppendReviewLine(*r, &out.targets));
  }
  auto diff = Modifier(options(copies(sources), copies(targets))).Diff(Context::Background());
  if (diff) {
    EXPECT_TRUE(formats::AppendMessageJson(*diff, {}, &out.report));
  } else {
    out.diff_error = diff.error().Message();
  }
  static const std::regex kTime("(^|\n)[0-9]{4}-[0-9-]+T[0-9:.]+Z\t");
  out.log = std::regex_replace(sink->Text(), kTime, "$1");
  return out;
}

// The rules compiled in the environment: one program for each rule that
// compiles (each one not compiling fails the test).
std::vector<rules::Program> CompileEach(const std::vector<std::string>& rules,
                                        const rules::Environment& env) {
  std::vector<rules::Program> programs;
  for (const auto& r : rules) {
    auto p = rules::Compile(r, env);
    EXPECT_TRUE(p.has_value()) << r << ": " << p.error().Message();
    if (p) programs.push_back(std::move(*p));
  }
  return programs;
}

// Whether the index takes the rules over the targets.
bool IndexTakes(std::span<const rules::Program> programs, const ReviewList& targets) {
  std::vector<proto::Review*> raw;
  for (const auto& t : targets) raw.push_back(t.get());
  return PairIndex::ForRules(programs, raw).has_value();
}

// The indexed walk against the full walk over random rules and lists: the
// same callbacks, progress, errors and stop points, journal bytes, written
// targets and diff reports. A last rule that never yields true and offers no
// condition forces the full walk.
TEST(PairIndexTest, RandomRulesGiveWhatTheFullWalkGives) {
  RuleMaker maker(20240611);
  std::mt19937 rng(99);
  RuleContext ctx(NewLogger({}, {}));
  const auto env = NewPairEnvironment(&ctx);
  int indexed_sets = 0, full_sets = 0, failing_sets = 0, with_or = 0;
  int with_cut = 0, with_filter = 0, with_filters_alone = 0;
  for (int round = 0; round < 250; ++round) {
    const int n = 8 + static_cast<int>(rng() % 30);
    const ReviewList sources = RandomReviews(rng, n, 1, 3);
    const ReviewList targets = RandomReviews(rng, n + static_cast<int>(rng() % 5), 1000, 1);
    std::vector<std::string> rules;
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) rules.push_back(maker.Rule());
    const std::vector<rules::Program> programs = CompileEach(rules, env);
    ASSERT_EQ(programs.size(), rules.size());
    const bool indexed = IndexTakes(programs, targets);
    // Which of the newer tests the index took.
    bool cut = false, filtered = false, filters_alone = false;
    for (const auto& p : programs) {
      for (const auto& alternative : PairIndex::UsableTests(p)) {
        bool keyed = false;
        for (const auto& t : alternative) {
          const bool filter = t.kind == Kind::kSourcePasses || t.kind == Kind::kTargetPasses;
          filtered |= filter;
          keyed |= !filter;
          cut |= t.kind == Kind::kShareCutStarts || t.kind == Kind::kShareCutEnds ||
                 t.kind == Kind::kShareStrippedFiles || t.kind == Kind::kShareStrippedCutFiles;
        }
        filters_alone |= !keyed;
      }
    }
    std::vector<std::string> full = rules;
    full.push_back("!any()");
    for (bool same : {false, true}) {
      std::string shown;
      for (const auto& r : rules) shown += "\n  " + r;
      SCOPED_TRACE(::testing::Message()
                   << "round " << round << (same ? " one list" : " two lists") << shown);
      const Trace a = RunOnCopies(sources, targets, rules, {.same_list = same});
      const Trace b = RunOnCopies(sources, targets, full, {.same_list = same});
      EXPECT_EQ(a.calls, b.calls);
      EXPECT_EQ(a.progress, b.progress);
      EXPECT_EQ(a.error, b.error);
      const Outputs x = ModifierRun(sources, targets, rules, same);
      const Outputs y = ModifierRun(sources, targets, full, same);
      ExpectSameOutputs(x, y, /*logs=*/false);
      if (!same) {
        indexed ? ++indexed_sets : ++full_sets;
        if (!a.error.empty()) ++failing_sets;
        if (indexed && cut) ++with_cut;
        if (indexed && filtered) ++with_filter;
        if (indexed && filters_alone) ++with_filters_alone;
        if (indexed && std::ranges::any_of(rules, [](const std::string& r) {
              return r.find("||") != std::string::npos;
            })) {
          ++with_or;
        }
      }
    }
  }
  // The rules exercise both walks, errors and indexed `||`s.
  EXPECT_GT(indexed_sets, 40);
  EXPECT_GT(full_sets, 20);
  EXPECT_GT(failing_sets, 5);
  EXPECT_GT(with_or, 10);
  // ... and the cutting and stripping tests, filters, and filters alone.
  EXPECT_GT(with_cut, 20);
  EXPECT_GT(with_filter, 20);
  EXPECT_GT(with_filters_alone, 5);
  RecordProperty("indexed", indexed_sets);
  RecordProperty("with_cut", with_cut);
  RecordProperty("with_filter", with_filter);
  RecordProperty("with_filters_alone", with_filters_alone);
  RecordProperty("full", full_sets);
  RecordProperty("with_or", with_or);
  RecordProperty("failing", failing_sets);
}

// Random lists with a few repeated ids on one side.
void RepeatSomeIds(std::mt19937& rng, ReviewList* list) {
  for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
    (*list)[rng() % list->size()]->set_id((*list)[rng() % list->size()]->id());
  }
}

// The location-group walks over listed pairs with `rules`, on one thread
// and on several, against the visited-set walk on one thread with
// `reference_rules`: the same journal bytes, targets, diff reports,
// progress, errors and log lines. Returns the visited-set walk's outputs.
Outputs ListedWalksGiveTheVisitedOne(const ReviewList& sources, const ReviewList& targets,
                                     const std::vector<std::string>& reference_rules,
                                     const std::vector<std::string>& rules, bool same_list) {
  const ModifierSetup reference{.same_list = same_list,
                                .workers = 1,
                                .strategy = MinimizeStrategy::kByLocation,
                                .verbose = true,
                                .visit_repeats = true};
  const Outputs x = ModifierRun(sources, targets, reference_rules, reference);
  for (size_t workers : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    ModifierSetup setup = reference;
    setup.workers = workers;
    setup.visit_repeats = false;
    const Outputs y = ModifierRun(sources, targets, rules, setup);
    ExpectSameOutputs(x, y, /*logs=*/true);
  }
  return x;
}

// The location-group walks, which ask the index about each listed pair,
// against the visited-set walk evaluating every pair (a last rule that never
// yields true and offers no condition forces it), over random rules and
// lists, some with repeated ids, records of several locations or one list
// on both sides: the same callbacks, progress, errors and stop points, on
// one thread with a callback that changes the targets and, for diffs, on
// several with the record step alone; the same journal bytes, targets, diff
// reports and log lines.
TEST(PairIndexTest, LocationGroupWalksGiveWhatTheFullWalkGives) {
  RuleMaker maker(5150);
  std::mt19937 rng(2718);
  auto chance = [&](int in) { return rng() % in == 0; };
  RuleContext ctx(NewLogger({}, {}));
  const auto env = NewPairEnvironment(&ctx);
  int indexed_sets = 0, failing_sets = 0, parallel_diffs = 0, with_matches = 0;
  for (int round = 0; round < 300; ++round) {
    const int n = chance(4) ? 60 + static_cast<int>(rng() % 60) : 8 + static_cast<int>(rng() % 30);
    ReviewList sources = RandomReviews(rng, n, 1, 3);
    ReviewList targets = RandomReviews(rng, n + static_cast<int>(rng() % 5), 1000, 1);
    const bool repeats = chance(5);
    if (repeats) RepeatSomeIds(rng, chance(2) ? &sources : &targets);
    // Records of one location at most: no pair is met twice.
    const bool single = chance(4);
    for (const ReviewList* list : {&sources, &targets}) {
      for (const auto& r : *list) {
        while (single && r->locations_size() > 1) r->mutable_locations()->RemoveLast();
      }
    }
    std::vector<std::string> rules;
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) rules.push_back(maker.Rule());
    const std::vector<rules::Program> programs = CompileEach(rules, env);
    ASSERT_EQ(programs.size(), rules.size());
    const bool indexed = IndexTakes(programs, targets);
    std::vector<std::string> full = rules;
    full.push_back("!any()");
    const bool same = chance(6);
    std::string shown;
    for (const auto& r : rules) shown += "\n  " + r;
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << (same ? " one list" : "") << (repeats ? " repeats" : "")
                 << (single ? " one location" : "") << shown);

    const RunSetup walked{
        .same_list = same, .visit_repeats = true, .strategy = MinimizeStrategy::kByLocation};
    RunSetup listed = walked;
    listed.visit_repeats = false;
    const Trace a = RunOnCopies(sources, targets, full, walked);
    const Trace b = RunOnCopies(sources, targets, rules, listed);
    // The total handed over first: every (source id, target id) pair sharing
    // a location key, once.
    std::set<std::pair<uint64_t, uint64_t>> sharing;
    for (const auto& x : sources) {
      for (const auto& y : same ? sources : targets) {
        const bool shares = std::ranges::any_of(x->locations(), [&](const auto& l) {
          return std::ranges::any_of(
              y->locations(), [&](const auto& k) { return LocationKey(l) == LocationKey(k); });
        });
        if (shares) sharing.emplace(x->id(), y->id());
      }
    }
    ASSERT_FALSE(b.progress.empty());
    EXPECT_EQ(b.progress.front().first, sharing.size());
    EXPECT_EQ(b.progress.front().second, 0u);
    EXPECT_EQ(a.calls, b.calls);
    EXPECT_EQ(a.progress, b.progress);
    EXPECT_EQ(a.error, b.error);

    ListedWalksGiveTheVisitedOne(sources, targets, full, rules, same);
    if (indexed) {
      ++indexed_sets;
      if (!a.error.empty()) ++failing_sets;
      if (!a.calls.empty()) ++with_matches;
      if (std::ranges::all_of(programs, HasNoEffect)) ++parallel_diffs;
    }
  }
  // The index narrowed the walks: with matches, with errors that stop them,
  // and with diffs on several threads.
  EXPECT_GT(indexed_sets, 50);
  EXPECT_GT(with_matches, 20);
  EXPECT_GT(failing_sets, 3);
  EXPECT_GT(parallel_diffs, 20);
  RecordProperty("indexed", indexed_sets);
  RecordProperty("with_matches", with_matches);
  RecordProperty("failing", failing_sets);
  RecordProperty("parallel_diffs", parallel_diffs);
}

// A location group of more pairs than one step of the grouped walk takes:
// the steps are evaluated ahead of their records, and the diffs, journals,
// progress and logs are still those of the visited-set walk on one thread.
TEST(PairIndexTest, LocationGroupWalkOverSeveralSteps) {
  ReviewList sources, targets;
  for (int i = 0; i < 1100; ++i)
    sources.push_back(MakeReview(i + 1, "i" + std::to_string(i % 500), {"a/f.c"}, 1, kTriaged));
  for (int i = 0; i < 1000; ++i)
    targets.push_back(
        MakeReview(5000 + i, "i" + std::to_string(i % 700), {"b/f.c"}, 1, kUntriaged));
  for (const ReviewList* list : {&sources, &targets}) {
    for (const auto& r : *list) r->mutable_locations(0)->set_warnclass("W");
  }
  const std::vector<std::string> rules = {"unprocessed() && match_inv()"};
  const Outputs x = ListedWalksGiveTheVisitedOne(sources, targets, rules, rules, false);
  ASSERT_NE(x.report.find("\"matched\""), std::string::npos);
  ASSERT_EQ(x.progress.front().first, 1100u * 1000u);
}

// The walk on several threads against the walk on one, over random rules
// and lists: callbacks in order, final targets, progress, errors, journal
// bytes, diff reports and log lines. Where several threads could give
// another outcome (process-all, repeated ids, location groups, rules that
// record errors) the walk must keep to one, which this checks as well. The
// one-thread walk is the visited-set walk.
TEST(PairIndexTest, ParallelWalkGivesWhatTheOneThreadWalkGives) {
  RuleMaker maker(777);
  std::mt19937 rng(4242);
  auto chance = [&](int in) { return rng() % in == 0; };
  int parallel_indexed = 0, parallel_full = 0, sequential = 0;
  for (int round = 0; round < 200; ++round) {
    const int n = chance(4) ? 60 + static_cast<int>(rng() % 60) : 8 + static_cast<int>(rng() % 30);
    ReviewList sources = RandomReviews(rng, n, 1, 3);
    ReviewList targets = RandomReviews(rng, n + static_cast<int>(rng() % 5), 1000, 1);
    const bool repeats = chance(6);
    if (repeats) RepeatSomeIds(rng, chance(2) ? &sources : &targets);
    std::vector<std::string> rules;
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) rules.push_back(maker.Rule());
    if (chance(2)) rules.push_back("!any()");  // the full walk
    const bool same = chance(6);
    const bool by_invariants = chance(8);
    const MinimizeStrategy strategy =
        chance(6) ? MinimizeStrategy::kByLocation : MinimizeStrategy::kOneGroup;
    std::string shown;
    for (const auto& r : rules) shown += "\n  " + r;
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << (same ? " one list" : "") << (repeats ? " repeats" : "")
                 << (by_invariants ? " by invariants" : "")
                 << (strategy == MinimizeStrategy::kByLocation ? " by location" : "") << shown);

    // The one-thread walk is the visited-set walk, which the walks over
    // lists made without repeated pairs must match.
    const RunSetup one{
        .same_list = same, .by_invariants = by_invariants, .workers = 1, .visit_repeats = true};
    RunSetup several = one;
    several.workers = 3;
    several.visit_repeats = false;
    const Trace a = RunOnCopies(sources, targets, rules, one);
    const Trace b = RunOnCopies(sources, targets, rules, several);
    EXPECT_EQ(a.calls, b.calls);
    EXPECT_EQ(a.targets, b.targets);
    EXPECT_EQ(a.progress, b.progress);
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.threads, 1u);
    if (same) {
      EXPECT_EQ(b.threads, 1u);
    }
    if (b.threads > 1) {
      EXPECT_EQ(b.error, "");
      rules.back() == "!any()" ? ++parallel_full : ++parallel_indexed;
    } else {
      ++sequential;
    }

    const ModifierSetup x_setup{.same_list = same,
                                .workers = 1,
                                .strategy = strategy,
                                .verbose = true,
                                .visit_repeats = true};
    ModifierSetup y_setup = x_setup;
    y_setup.workers = 3;
    y_setup.visit_repeats = false;
    const Outputs x = ModifierRun(sources, targets, rules, x_setup);
    const Outputs y = ModifierRun(sources, targets, rules, y_setup);
    ExpectSameOutputs(x, y, /*logs=*/true);
  }
  // Both walks ran on several threads, and the conditions sent others to one.
  EXPECT_GT(parallel_indexed, 20);
  EXPECT_GT(parallel_full, 20);
  EXPECT_GT(sequential, 30);
  RecordProperty("parallel_indexed", parallel_indexed);
  RecordProperty("parallel_full", parallel_full);
}

// A failing change step, or one that throws, ends the run on several
// threads where it ends on one: the same records before it, the same
// progress and error; later steps of the walk (several of them here, in both
// walks) are not recorded.
TEST(PairIndexTest, ParallelWalkStopsWhereTheOneThreadWalkStops) {
  std::mt19937 rng(5);
  // The full walk takes about 2^20 pairs a step, the indexed one 8192
  // sources.
  const ReviewList full_sources = RandomReviews(rng, 400, 1, 3);
  const ReviewList full_targets = RandomReviews(rng, 3000, 100000, 1);
  const ReviewList indexed_sources = RandomReviews(rng, 9000, 1, 3);
  const ReviewList indexed_targets = RandomReviews(rng, 40, 100000, 1);
  const struct {
    const char* name;
    const ReviewList& sources;
    const ReviewList& targets;
    std::vector<std::string> rules;
  } walks[] = {
      {"full walk",
       full_sources,
       full_targets,
       {"unprocessed() && match_source(file, \"f1.c\") && match_target(line, 2)", "!any()"}},
      {"indexed walk",
       indexed_sources,
       indexed_targets,
       {"unprocessed() && match_loc(file, line)", "match_inv()"}},
  };
  for (const auto& w : walks) {
    SCOPED_TRACE(w.name);
    const Trace whole = RunOnCopies(w.sources, w.targets, w.rules, {.workers = 1});
    ASSERT_GT(whole.calls.size(), 20u);
    const Trace parallel = RunOnCopies(w.sources, w.targets, w.rules, {.workers = 4});
    EXPECT_EQ(parallel.threads, 4u);
    EXPECT_EQ(whole.calls, parallel.calls);
    EXPECT_EQ(whole.targets, parallel.targets);
    EXPECT_EQ(whole.progress, parallel.progress);
    // Stops at a pair of the walk's second step.
    const auto [s, t, rule] = whole.calls[whole.calls.size() * 3 / 4];
    for (bool thrown : {false, true}) {
      SCOPED_TRACE(thrown ? "thrown" : "failed");
      const RunSetup stop{.workers = 1, .fail_at = std::pair(s, t), .throw_instead = thrown};
      RunSetup parallel_stop = stop;
      parallel_stop.workers = 4;
      const Trace a = RunOnCopies(w.sources, w.targets, w.rules, stop);
      const Trace b = RunOnCopies(w.sources, w.targets, w.rules, parallel_stop);
      EXPECT_EQ(a.error, thrown ? "thrown on the pair" : "failed to process review match: no copy");
      EXPECT_EQ(b.error, a.error);
      EXPECT_EQ(b.calls, a.calls);
      EXPECT_EQ(b.progress, a.progress);
      EXPECT_LT(a.calls.size(), whole.calls.size());
      EXPECT_LT(a.progress.back().second, whole.progress.back().second);
    }
  }
}

// A snapshot listing in which every invariant below i<n> (and no other)
// occurs, in one or two snapshots.
std::shared_ptr<SnapshotListAdapter> SnapshotsOfInvariants(int n) {
  SnapshotList listing;
  for (const char* id : {"s1", "s2"}) {
    auto* snap = listing.add_snapshots();
    snap->set_id(id);
    snap->set_name(std::string("snapshot ") + id);
  }
  for (int i = 0; i < n; ++i) {
    const std::string inv = "i" + std::to_string(i);
    for (const char* id : {"s1", "s2"}) {
      if (id[1] == '2' && i % 2) continue;
      (*listing.mutable_invariants())[id].add_invariants(inv);
    }
  }
  return SnapshotInfoFromList(std::move(listing));
}

// Whether each map of the journal holds, for every invariant of its side of
// the actions, the provider's list, and nothing else: what assigning the
// list at every action gives.
void ExpectListsOfActions(const proto::ReviewModificationJournal& journal,
                          const SnapshotInfoProvider& provider) {
  std::map<std::string, std::string> want_source, want_target;
  for (const auto& a : journal.actions()) {
    for (auto [inv, want] : {std::pair{&a.source_invariant(), &want_source},
                             std::pair{&a.target_invariant(), &want_target}}) {
      if (const SnapshotList* l = provider.GetSnapshots(Context::Background(), *inv))
        (*want)[*inv] = l->SerializeAsString();
    }
  }
  for (auto [map, want] : {std::pair{&journal.affected_source_snapshots(), &want_source},
                           std::pair{&journal.affected_target_snapshots(), &want_target}}) {
    std::map<std::string, std::string> got;
    for (const auto& [inv, list] : *map) got[inv] = list.SerializeAsString();
    EXPECT_EQ(got, *want);
  }
}

// Journal actions built while the pairs are evaluated, on one thread or
// several, against what the ordered step would write: the same journal
// bytes (actions, markup before and after, both snapshot maps), verbose
// lines, targets and progress; the maps hold every action's lists.
TEST(PairIndexTest, JournalBuiltOnWorkersIsTheOrderedOne) {
  RuleMaker maker(31337);
  std::mt19937 rng(8080);
  auto chance = [&](int in) { return rng() % in == 0; };
  int with_lists = 0;
  for (int round = 0; round < 80; ++round) {
    const int n = chance(3) ? 60 + static_cast<int>(rng() % 60) : 8 + static_cast<int>(rng() % 30);
    const ReviewList sources = RandomReviews(rng, n, 1, 3);
    const ReviewList targets = RandomReviews(rng, n + static_cast<int>(rng() % 5), 1000, 1);
    std::vector<std::string> rules;
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) rules.push_back(maker.Rule());
    if (chance(2)) rules.push_back("!any()");
    const auto snapshots = SnapshotsOfInvariants(n / 4);
    const bool same = chance(6);
    std::string shown;
    for (const auto& r : rules) shown += "\n  " + r;
    SCOPED_TRACE(::testing::Message() << "round " << round << (same ? " one list" : "") << shown);
    const ModifierSetup one{
        .same_list = same, .workers = 1, .verbose = true, .snapshots = snapshots};
    ModifierSetup several = one;
    several.workers = 3;
    const Outputs x = ModifierRun(sources, targets, rules, one);
    const Outputs y = ModifierRun(sources, targets, rules, several);
    ExpectSameOutputs(x, y, /*logs=*/true);
    // The journal as parsed back: its maps against the actions.
    proto::ReviewModificationJournal parsed;
    ASSERT_TRUE(formats::MessageFromJson(x.journal, &parsed).has_value()) << x.journal;
    ExpectListsOfActions(parsed, *snapshots);
    if (!parsed.affected_source_snapshots().empty() && !parsed.affected_target_snapshots().empty())
      ++with_lists;
  }
  EXPECT_GT(with_lists, 20);
}

}  // namespace
}  // namespace rv::engine
