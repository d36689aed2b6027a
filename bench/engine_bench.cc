// The rule engine: compiling rules and pairing review lists.
#include <benchmark/benchmark.h>

#include <random>

#include "base/logger.h"
#include "engine/environments.h"
#include "engine/field_values.h"
#include "engine/marker_adapter.h"
#include "engine/modifier.h"
#include "engine/pair_index.h"
#include "engine/review_matcher.h"
#include "engine/rule_context.h"
#include "rules/program.h"

namespace {

using rv::engine::ReviewList;

// n reviews with one to three locations spread over 40 files and 12
// warning classes; a quarter untriaged.
ReviewList MakeList(int n, uint64_t first_id, uint32_t seed) {
  // The generator is seeded by the caller, so a given seed always yields the same list; sources
  // use seed 1 and targets seed 2, giving two different lists that repeat from run to run.
  std::mt19937 rng(seed);
  ReviewList list;
  list.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto r = std::make_shared<proto::Review>();
    r->set_id(first_id + i);
    // Invariants are drawn from 4n values, so with n = 1000 both lists draw from the same 4000
    // names and share some, which gives match_inv something to pair.
    r->set_invariant("inv-" + std::to_string(rng() % (4 * n)));
    auto* d = r->mutable_review_data();
    // One draw in four is zero, so about a quarter of reviews are untriaged; those get the
    // undecided status, severity and action together.
    const bool untriaged = rng() % 4 == 0;
    d->set_status(untriaged ? "Undecided" : "Confirmed");
    d->set_severity(untriaged ? "Unspecified" : "Major");
    d->set_action(untriaged ? "Undecided" : "Fix required");
    // k starts at 1, 2 or 3, so every review has at least one location.
    for (int k = 1 + rng() % 3; k > 0; --k) {
      auto* l = r->add_locations();
      l->set_warnclass("CLASS_" + std::to_string(rng() % 12));
      // Paths come from 8 directories and 40 file names, so sources and targets often share a
      // file.
      l->set_file("src/dir" + std::to_string(rng() % 8) + "/file" + std::to_string(rng() % 40) +
                  ".c");
      l->set_line(1 + rng() % 400);
      l->set_tool("analyzer");
      l->set_lang("c");
    }
    list.push_back(std::move(r));
  }
  return list;
}

// Arg 1: 0 for a rule whose location test lets the engine pick candidate
// pairs by index, 1 for one that makes it evaluate every pair.
void BM_Apply2Way(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Sources take ids from 1 and targets from 1,000,000, so the two lists never share an id while n
  // stays below 999,999.
  ReviewList sources = MakeList(n, 1, 1);
  const ReviewList targets = MakeList(n, 1000000, 2);
  const std::vector<std::string> rules = {
      state.range(1) == 0
          ? "unprocessed() && match_loc(warnclass,file,lang,tool,line)"
          : "unprocessed() && (match_loc(warnclass,file,lang,tool,line) || match_inv())"};
  // The count runs across all iterations and is divided by the iteration count below, giving the
  // pairs applied per run.
  size_t applied = 0;
  for (auto _ : state) {
    // The matcher is built inside the timed loop, so its setup counts in each iteration.
    rv::engine::ReviewMatcher m(sources, targets, {.logger = rv::NewLogger({}, {})});
    auto r = m.Apply2Way(rv::Context::Background(), rules,
                         [&](const rv::engine::ReviewPair&, size_t) -> rv::Result<void> {
                           ++applied;
                           return {};
                         });
    benchmark::DoNotOptimize(r);
  }
  // Items are n * n, every source-target pair, so the rate compares the two rules by the same
  // measure even when the index skips most pairs; n = 1000 gives 1,000,000 pairs an iteration.
  state.SetItemsProcessed(state.iterations() * n * n);
  state.counters["applied"] = static_cast<double>(applied) / state.iterations();
}
BENCHMARK(BM_Apply2Way)->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond);

// Replicate end to end: sides, pairing, markup copies and the journal.
void BM_ModifierReplicate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  size_t actions = 0;
  for (auto _ : state) {
    // Modifier takes the options by move, so each iteration needs fresh lists; building them is
    // paused out of the timing.
    state.PauseTiming();
    rv::engine::ModifierOptions o;
    o.rules = {"unprocessed() && match_loc(warnclass,file,lang,tool,line)",
               "unprocessed() && match_inv()"};
    o.sources = MakeList(n, 1, 1);
    o.targets = MakeList(n, 1000000, 2);
    o.logger = rv::NewLogger({}, {});
    proto::ReviewModificationJournal journal;
    o.journal = &journal;
    state.ResumeTiming();
    std::optional<ReviewList> targets;
    auto r = rv::engine::Modifier(std::move(o)).Replicate(rv::Context::Background(), &targets);
    benchmark::DoNotOptimize(r);
    // The journal is read only after Replicate has returned, so it holds that run's actions.
    actions += journal.actions_size();
  }
  // n is widened before the multiply: at n = 100,000, n * n is 10^10, past the range of a 32-bit
  // int.
  state.SetItemsProcessed(state.iterations() * int64_t{n} * n);
  state.counters["actions"] = static_cast<double>(actions) / state.iterations();
}
// Each size runs exactly one iteration and reports in seconds.
BENCHMARK(BM_ModifierReplicate)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The pair index's candidates of every source, its tables built once. Arg 1:
// 0 for one alternative of five location tests (two intersected, three
// checked), 1 for two alternatives (three tests, and the invariant alone).
void BM_PairIndexCandidates(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const ReviewList sources = MakeList(n, 1, 1);
  const ReviewList target_list = MakeList(n, 1000000, 2);
  // The index takes raw pointers, so target_list must own the reviews until the loop ends.
  std::vector<proto::Review*> targets;
  for (const auto& t : target_list) targets.push_back(t.get());
  rv::engine::RuleContext ctx(rv::NewLogger({}, {}));
  const rv::rules::Environment env = rv::engine::NewPairEnvironment(&ctx);
  auto program =
      rv::rules::Compile(state.range(1) == 0 ? "match_loc(warnclass,file,lang,tool,line)"
                                             : "match_loc(warnclass,file,line) || match_inv()",
                         env);
  if (!program) {
    state.SkipWithError("the rule does not compile");
    return;
  }
  // A span of the one compiled program; ForRules gives nothing back when the rule offers no test
  // it can index, which is skipped below.
  const auto index = rv::engine::PairIndex::ForRules({&*program, 1}, targets);
  if (!index) {
    state.SkipWithError("the rule offers no test");
    return;
  }
  // One vector serves every source, so the loop does not build a fresh one for each lookup.
  std::vector<uint32_t> candidates;
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& s : sources) {
      index->Candidates(*s, &candidates);
      found += candidates.size();
    }
  }
  // Items here are sources, n per iteration, not pairs.
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["candidates"] = static_cast<double>(found) / state.iterations();
}
BENCHMARK(BM_PairIndexCandidates)->Args({100000, 0})->Args({100000, 1});

// Field names as rules pass them: the lower-case constants, other cases,
// names of no field.
void BM_ClassifyField(benchmark::State& state) {
  // Eighteen names: twelve lower-case field names, then three in other cases, a plural, an empty
  // name and one that names no field.
  const std::string_view names[] = {
      "line",       "warnclass",   "function",     "tool",  "lang",      "details",
      "trace_hash", "marker_hash", "content_hash", "file",  "invariant", "mtid",
      "WarnClass",  "FILE",        "Content_Hash", "lines", "",          "unknown_field"};
  for (auto _ : state) {
    for (std::string_view name : names) {
      // Passing the name through DoNotOptimize keeps the compiler from folding the classification
      // of a constant.
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(rv::engine::ClassifyField(name));
    }
  }
  state.SetItemsProcessed(state.iterations() * std::size(names));
}
BENCHMARK(BM_ClassifyField);

void BM_CompileRuleFile(benchmark::State& state) {
  rv::engine::RuleContext ctx(rv::NewLogger({}, {}));
  const rv::rules::Environment env = rv::engine::NewPairEnvironment(&ctx);
  // The five rules mix a comment, a regular expression, negation, a method call and mixed && and
  // ||, so compilation meets varied syntax.
  const std::vector<std::string> rules = {
      "unprocessed() && match_loc(warnclass,file,lang,tool,line)",
      "unprocessed() && match_inv() /* same warning group */",
      "unprocessed() && match_suffix_re(file, \"^(.+/)?src/\") && match_loc(warnclass, line)",
      "!triaged_v2() && source_review(Confirmed, \"*\", \"*\") && match_loc_strict(file, function)",
      "unprocessed() && source_review_ct().After(target_review_ct()) || match_source_range(10, 0)",
  };
  for (auto _ : state) {
    for (const auto& rule : rules) {
      auto p = rv::rules::Compile(rule, env);
      benchmark::DoNotOptimize(p);
    }
  }
  // Items are rules compiled, five per iteration.
  state.SetItemsProcessed(state.iterations() * rules.size());
}
BENCHMARK(BM_CompileRuleFile);

// The records a prompt is built from: n markers adapted with a checker
// table of 12 classes, then copied out as full records.
void BM_AdaptAndCopyMarkers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(3);
  std::vector<rv::engine::CheckerEntry> checkers;
  // One checker entry per class CLASS_0 to CLASS_11, the same twelve the markers draw, so every
  // marker's class has an entry.
  for (int c = 0; c < 12; ++c) {
    checkers.push_back({"CLASS_" + std::to_string(c),
                        "situation",
                        "High",
                        "Major",
                        {"c"},
                        std::vector<std::string>{"label"}});
  }
  // The markers are built once, outside the loop, from the fixed seed 3.
  std::vector<rv::formats::Marker> markers(n);
  for (rv::formats::Marker& m : markers) {
    m.file = "src/dir" + std::to_string(rng() % 8) + "/file" + std::to_string(rng() % 40) + ".c";
    m.function = "function_" + std::to_string(rng() % 100);
    m.line = 1 + rng() % 400;
    m.lang = "c";
    m.tool = "analyzer";
    m.warn_class = "CLASS_" + std::to_string(rng() % 12);
    // The message is longer than the small-string capacity of common standard libraries, so each
    // copy of it allocates.
    m.msg = "a message long enough to leave the short-string buffer";
    m.invariant = "inv-" + std::to_string(rng());
    m.traces = {
        {"path", {rv::formats::TraceEntry{{m.file, m.function, m.line, ""}, 0, false, ""}}}};
    m.review = rv::formats::Json::parse(R"({"status":"Confirmed","createdBy":"ann"})");
    m.comments.resize(1);
    m.comments[0].text = "a comment";
  }
  for (auto _ : state) {
    // Both adapting and the full copy run inside the timed loop; only the data pointer is kept
    // live so the result is not discarded.
    const auto full = rv::engine::ToMarkerFull(rv::engine::AdaptMarkers(checkers, markers));
    benchmark::DoNotOptimize(full.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AdaptAndCopyMarkers)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
