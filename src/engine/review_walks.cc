#include "engine/review_walks.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/parallel.h"
#include "base/thrown.h"
#include "base/worker_pool.h"
#include "engine/environments.h"
#include "engine/pair_index.h"
#include "engine/rule_context.h"
#include "rules/program.h"

namespace rv::engine {

using internal::AppliedRecord;
using internal::CallKeepingKeys;
using internal::CompileAll;
using internal::PairSet;
using internal::RecordsOf;

namespace {

// How many pairs of the full walk, or sources of the indexed walk, one step
// of the parallel walk takes: the fired pairs of a step are held until they
// are recorded, and progress moves once per step.
constexpr uint64_t kPairsPerStep = uint64_t{1} << 20;
constexpr size_t kSourcesPerIndexedStep = 8192;
// Sources whose candidates one thread looks up at a time.
constexpr size_t kSourcesPerRun = 128;
// Target ranges per thread, so that a thread whose targets have few
// candidates takes another range.
constexpr size_t kRangesPerWorker = 4;

// The pair index over the whole target list for the walks over listed pairs
// (location groups, repeated ids), or nothing: every pair is evaluated.
// Pairing by invariants compares them directly, cheaper than any lookup.
std::optional<PairIndex> ListedPairsIndex(bool match_by_invariants, const ReviewList& targets,
                                          const std::vector<rules::Program>& programs) {
  if (match_by_invariants) return std::nullopt;
  return PairIndex::ForRules(programs, RecordsOf(targets));
}

// Whether a listed pair, its target at j in the target list, is to be
// evaluated: off the index's candidates every rule yields false without
// effect. The source's keys are taken anew only when the source changes,
// as it seldom does from one listed pair to the next.
bool MayFire(const PairIndex* index, PairIndex::SourceKeys* keys, const proto::Review& source,
             uint32_t j) {
  if (!index) return true;
  index->KeysOfSource(source, keys);
  return index->MayPair(*keys, j);
}

}  // namespace

// The walk over the one group of distinct sources and targets, ids unique
// on each side, with rules that have no effect of their own. A target's
// outcome depends only on the sources, in order, and on its own markup,
// which only the change steps of its own pairs alter; so the targets are
// split into ranges, each range evaluated by one thread over the sources in
// order, applying the change steps as it goes. The record steps and the
// progress then follow on the calling thread in the one-thread walk's order
// (source, target, rule). The sources are taken a step at a time, so that
// records and progress follow the evaluation rather than wait for its end.
struct ReviewMatcher::ParallelWalk {
  ReviewMatcher& m;
  const Group& g;
  std::span<const std::string> rules;
  const PairSteps& steps;
  const std::vector<rules::Program>& programs;
  size_t workers;
  ProgressFilter& progress;

  // What one thread evaluates with: its own rule context, environment and
  // compiled rules (programs keep per-pair state), and its index storage.
  struct Worker {
    explicit Worker(const TrovirLogger& logger)
        : context(logger), env(NewPairEnvironment(&context)) {}
    RuleContext context;
    rules::Environment env;
    std::vector<rules::Program> programs;
    PairIndex::Marks marks;
  };
  struct Fired {
    uint32_t source;  // in the step
    uint32_t target;
    uint32_t rule;
    std::unique_ptr<TargetChange> memo;  // null when the change step is empty
  };
  // Where a range stopped: the pair (as its count of pairs before it in the
  // walk) and, for a failed change step, the rule whose step failed.
  struct Failure {
    uint64_t at = UINT64_MAX;
    bool callback = false;
    size_t rule = 0;
    Error error{""};
  };
  struct Range {
    uint32_t begin = 0, end = 0;
    std::vector<Fired> fired;  // in walk order
    std::optional<Failure> failure;
  };

  // Threads take a worker from the pool for each piece of work.
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Worker>> all;
  std::vector<Worker*> idle;
  Worker* Take() {
    std::lock_guard lock(pool_mutex);
    Worker* w = idle.back();
    idle.pop_back();
    return w;
  }
  void Give(Worker* w) {
    std::lock_guard lock(pool_mutex);
    idle.push_back(w);
  }

  // The workers of a walk, each with the rules compiled in its own
  // environment.
  static Result<std::vector<std::unique_ptr<Worker>>> MakeWorkers(
      const ReviewMatcher& m, std::span<const std::string> rules, size_t workers) {
    std::vector<std::unique_ptr<Worker>> made;
    for (size_t i = 0; i < workers; ++i) {
      auto w = std::make_unique<Worker>(m.logger_);
      if (!m.options_.match_by_invariants) {
        auto compiled = CompileAll(rules, w->env);
        if (!compiled) return Fail(compiled.error());  // compiled once already
        w->programs = std::move(*compiled);
      }
      made.push_back(std::move(w));
    }
    return made;
  }

  Result<void> Run() {
    all = RV_TRY(MakeWorkers(m, rules, workers));
    for (const auto& w : all) idle.push_back(w.get());
    std::optional<PairIndex> index = m.options_.match_by_invariants
                                         ? PairIndex::ForInvariants(g.targets)
                                         : PairIndex::ForRules(programs, g.targets);
    const uint64_t n_targets = g.targets.size();
    const size_t n_ranges = std::min<size_t>(n_targets, workers * kRangesPerWorker);
    std::vector<Range> ranges(n_ranges);
    for (size_t r = 0; r < n_ranges; ++r) {
      ranges[r].begin = static_cast<uint32_t>(n_targets * r / n_ranges);
      ranges[r].end = static_cast<uint32_t>(n_targets * (r + 1) / n_ranges);
    }
    const size_t per_step =
        index ? kSourcesPerIndexedStep
              : static_cast<size_t>(std::max<uint64_t>(1, kPairsPerStep / n_targets));
    // Without the index a range's targets meet every source of a step: the
    // workers keep their values (and the step's sources') across pairs.
    if (!index) {
      for (const auto& w : all)
        w->context.KeepValues((n_targets + n_ranges - 1) / n_ranges + per_step);
    }
    std::vector<std::vector<uint32_t>> candidates;
    uint64_t done = 0;
    for (size_t first = 0; first < g.sources.size(); first += per_step) {
      const size_t count = std::min(per_step, g.sources.size() - first);
      const std::span<proto::Review* const> sources(g.sources.data() + first, count);
      if (index) {
        candidates.resize(count);
        // A worker per run of sources: taking one per source would make
        // the threads queue for the pool.
        const size_t runs = (count + kSourcesPerRun - 1) / kSourcesPerRun;
        ParallelFor(runs, workers, 1, [&](size_t run) {
          Worker* w = Take();
          const size_t end = std::min(count, (run + 1) * kSourcesPerRun);
          for (size_t i = run * kSourcesPerRun; i < end; ++i)
            index->Candidates(*sources[i], &candidates[i], &w->marks);
          Give(w);
        });
      }
      ParallelFor(n_ranges, workers, 1, [&](size_t r) {
        Worker* w = Take();
        Evaluate(*w, sources, first, index ? &candidates : nullptr, ranges[r]);
        Give(w);
      });
      RV_TRY(Record(sources, first, ranges, &done));
    }
    progress.DoneThrough(done, g.sources.size() * n_targets);
    progress.Finish();
    return m.Collected();
  }

  // Evaluates the pairs of the step's sources with the range's targets, in
  // walk order; a failure stops the range.
  void Evaluate(Worker& w, std::span<proto::Review* const> sources, size_t first,
                const std::vector<std::vector<uint32_t>>* candidates, Range& range) {
    range.fired.clear();
    range.failure.reset();
    const uint64_t n_targets = g.targets.size();
    uint64_t at = 0;
    std::optional<Error> thrown = ErrorThrownBy([&] {
      auto evaluate = [&](uint32_t k, uint32_t j) -> bool {
        proto::Review* s = sources[k];
        proto::Review* t = g.targets[j];
        at = (first + k) * n_targets + j;
        auto fire = [&](size_t rule) -> bool {
          Fired f{k, j, static_cast<uint32_t>(rule), nullptr};
          if (steps.change) {
            f.memo = std::make_unique<TargetChange>();
            Result<void> r = CallKeepingKeys(*s, *t, [&] {
              return steps.change(ReviewPair{s, t}, rule, f.memo.get());
            });
            if (!r) {
              range.failure = Failure{at, true, rule, r.error()};
              return false;
            }
          }
          range.fired.push_back(std::move(f));
          return true;
        };
        if (m.options_.match_by_invariants) {
          return s->invariant() != t->invariant() || fire(0);
        }
        w.context.SetPair(s, t);
        for (size_t i = 0; i < w.programs.size(); ++i) {
          if (w.programs[i].Run().IsTrue() && !fire(i)) return false;
        }
        return true;
      };
      for (uint32_t k = 0; k < sources.size(); ++k) {
        if (candidates) {
          const std::vector<uint32_t>& c = (*candidates)[k];
          for (auto it = std::ranges::lower_bound(c, range.begin); it != c.end() && *it < range.end;
               ++it) {
            if (!evaluate(k, *it)) return;
          }
        } else {
          for (uint32_t j = range.begin; j < range.end; ++j)
            if (!evaluate(k, j)) return;
        }
      }
    });
    if (thrown) range.failure = Failure{at, false, 0, std::move(*thrown)};
  }

  // The record steps and progress of the step, in walk order, up to the
  // first failure, which then ends the run as on one thread.
  Result<void> Record(std::span<proto::Review* const> sources, size_t first,
                      std::vector<Range>& ranges, uint64_t* done) {
    const uint64_t n_targets = g.targets.size();
    const Failure* failure = nullptr;
    for (const Range& r : ranges)
      if (r.failure && (!failure || r.failure->at < failure->at)) failure = &*r.failure;
    const uint64_t stop = failure ? failure->at : UINT64_MAX;
    std::vector<size_t> next(ranges.size(), 0);
    for (uint32_t k = 0; k < sources.size(); ++k) {
      for (size_t r = 0; r < ranges.size(); ++r) {
        std::vector<Fired>& fired = ranges[r].fired;
        size_t& i = next[r];
        while (i < fired.size() && fired[i].source == k) {
          const uint32_t j = fired[i].target;
          const uint64_t before = (first + k) * n_targets + j;
          if (before > stop) break;
          progress.DoneThrough(*done, before);
          *done = before;
          const ReviewPair pair{sources[k], g.targets[j]};
          for (; i < fired.size() && fired[i].source == k && fired[i].target == j; ++i) {
            TargetChange memo;
            if (fired[i].memo) memo = std::move(*fired[i].memo);
            steps.record(pair, fired[i].rule, std::move(memo));
          }
          if (before == stop) break;
          progress.Done(++*done);
        }
      }
    }
    if (!failure) return {};
    progress.DoneThrough(*done, stop);
    if (failure->callback) {
      m.logger_.Errorf("Failed to process review match %v", failure->error);
      m.context_->RecordError(Errorf("failed to process review match: %w", failure->error));
    } else {
      m.context_->RecordError(failure->error);
    }
    return m.Collected();
  }
};

// The walk over location groups (or any groups) when pairing changes no
// review (the record step alone) and the rules have no effect: each pair's
// outcome is then its own. The pairs are listed in the one-thread walk's
// order, a repeated (source id, target id) pair once, a step of pairs at a
// time; the step is evaluated on several threads, and the records and the
// progress follow on the calling thread in that order. Only the pairs the
// index lets through are evaluated; the others count as done all the same.
struct ReviewMatcher::GroupedWalk {
  ReviewMatcher& m;
  const std::vector<Group>& groups;
  std::span<const std::string> rules;
  const PairSteps& steps;
  size_t workers;
  ProgressFilter& progress;
  const PairIndex* index;     // null: every pair is evaluated
  const ListedPairs* listed;  // the pairs MinimizeData listed; null: none

  using Worker = ParallelWalk::Worker;
  struct Fired {
    uint32_t pair;  // in the step
    uint32_t rule;
  };
  struct Piece {
    std::vector<Fired> fired;
    std::optional<std::pair<uint32_t, Error>> failure;  // the pair it stopped at
  };

  Result<void> Run() {
    std::vector<std::unique_ptr<Worker>> pool =
        RV_TRY(ParallelWalk::MakeWorkers(m, rules, workers));
    // The pairs MinimizeData listed, else (a record on both sides) those the
    // visited set lets through, skipping a record with itself unmarked.
    std::vector<ReviewPair> visited_pairs;
    std::vector<uint32_t> visited_at;
    if (!listed) {
      PairSet visited;
      for (const Group& g : groups) {
        assert(g.target_at.size() == g.targets.size() && "the groups MinimizeData made");
        for (proto::Review* s : g.sources) {
          for (size_t k = 0; k < g.targets.size(); ++k) {
            proto::Review* t = g.targets[k];
            if (s != t && visited.Insert(s->id(), t->id())) {
              visited_pairs.push_back({s, t});
              visited_at.push_back(g.target_at[k]);
            }
          }
        }
      }
    }
    const std::span<const ReviewPair> all =
        listed ? std::span(listed->pairs.get(), listed->size) : visited_pairs;
    const std::span<const uint32_t> all_at =
        listed ? std::span(listed->target_at.get(), listed->size) : visited_at;
    source_keys.resize(pool.size());
    // Each step is evaluated while the one before it is recorded: the rules
    // have no effect, so evaluating ahead of a step that ends the walk
    // changes nothing.
    const size_t n_steps = (all.size() + kPairsPerStep - 1) / kPairsPerStep;
    auto step = [&](size_t k) {
      const size_t first = k * kPairsPerStep;
      const size_t count = std::min<size_t>(kPairsPerStep, all.size() - first);
      return std::pair(all.subspan(first, count), all_at.subspan(first, count));
    };
    std::vector<Piece> current, ahead;
    if (n_steps > 0) EvaluateStep(pool, step(0).first, step(0).second, &current);
    uint64_t done = 0;
    for (size_t k = 0; k < n_steps; ++k) {
      std::optional<TaskBeside> next;
      if (k + 1 < n_steps) {
        next.emplace([&, k] { EvaluateStep(pool, step(k + 1).first, step(k + 1).second, &ahead); });
      }
      RV_TRY(RecordStep(step(k).first, current, &done));
      if (next) next->Wait();  // a failure is raised here, as on this thread
      std::swap(current, ahead);
    }
    progress.Finish();
    return m.Collected();
  }

  static constexpr size_t kPiece = 4096;

  // The step's pairs evaluated on every worker, a run of pieces each.
  void EvaluateStep(std::vector<std::unique_ptr<Worker>>& pool, std::span<const ReviewPair> step,
                    std::span<const uint32_t> step_at, std::vector<Piece>* pieces) {
    pieces->assign((step.size() + kPiece - 1) / kPiece, Piece{});
    const size_t per_worker = (pieces->size() + pool.size() - 1) / pool.size();
    ParallelFor(pool.size(), pool.size(), 1, [&](size_t w) {
      for (size_t p = w * per_worker; p < std::min(pieces->size(), (w + 1) * per_worker); ++p) {
        Evaluate(*pool[w], source_keys[w], step, step_at, p * kPiece,
                 std::min(step.size(), (p + 1) * kPiece), (*pieces)[p]);
      }
    });
  }

  // The records and progress of the step in walk order, up to the first
  // failure, which then ends the walk.
  Result<void> RecordStep(std::span<const ReviewPair> step, std::vector<Piece>& pieces,
                          uint64_t* done) {
    const uint64_t base = *done;  // the pairs before the step
    for (Piece& piece : pieces) {
      const uint32_t stop = piece.failure ? piece.failure->first : UINT32_MAX;
      const uint32_t first = static_cast<uint32_t>(&piece - pieces.data()) * kPiece;
      const uint32_t end = std::min<uint32_t>(static_cast<uint32_t>(step.size()), first + kPiece);
      for (size_t next = 0; next < piece.fired.size();) {
        const uint32_t i = piece.fired[next].pair;
        // The pairs before it yielded nothing.
        progress.DoneThrough(*done, base + i);
        *done = base + i;
        // The rules that fired on the pair a failure stopped at are
        // recorded, as they were before it.
        for (; next < piece.fired.size() && piece.fired[next].pair == i; ++next)
          steps.record(step[i], piece.fired[next].rule, TargetChange{});
        if (i == stop) break;
        progress.Done(++*done);
      }
      if (piece.failure) {
        progress.DoneThrough(*done, base + stop);
        *done = base + stop;
        m.context_->RecordError(std::move(piece.failure->second));
        return m.Collected();
      }
      progress.DoneThrough(*done, base + end);
      *done = base + end;
    }
    return {};
  }

  void Evaluate(Worker& w, PairIndex::SourceKeys& keys, std::span<const ReviewPair> step,
                std::span<const uint32_t> step_at, size_t begin, size_t end, Piece& piece) {
    size_t i = begin;
    std::optional<Error> thrown = ErrorThrownBy([&] {
      for (; i < end; ++i) {
        const ReviewPair& pair = step[i];
        if (m.options_.match_by_invariants) {
          if (pair[0]->invariant() == pair[1]->invariant())
            piece.fired.push_back({static_cast<uint32_t>(i), 0});
          continue;
        }
        if (!MayFire(index, &keys, *pair[0], step_at[i])) continue;
        w.context.SetPair(pair[0], pair[1]);
        for (size_t k = 0; k < w.programs.size(); ++k) {
          if (w.programs[k].Run().IsTrue())
            piece.fired.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(k)});
        }
      }
    });
    if (thrown) piece.failure.emplace(static_cast<uint32_t>(i), std::move(*thrown));
  }

  std::vector<PairIndex::SourceKeys> source_keys;  // per worker
};

// The walks on the calling thread: on each pair the rules in order, the
// callback on each that yields true, then the pair counts as done. A
// failed callback ends the walk at once, an error a rule recorded at the
// next pair.
struct ReviewMatcher::OneThreadWalk {
  ReviewMatcher& m;
  std::span<const std::string> rules;
  const std::vector<rules::Program>& programs;
  ProgressFilter& progress;
  const RuleAppliedFunc& callback;
  const bool debug = m.logger_.IsDebugLevel();
  uint64_t done = 0;

  Result<void> Evaluate(proto::Review* s, proto::Review* t) {
    RV_TRY(m.Collected());
    m.context_->SetPair(s, t);
    const ReviewPair pair{s, t};
    auto apply = [&](size_t rule) -> Result<void> {
      Result<void> r = CallKeepingKeys(*s, *t, [&] { return callback(pair, rule); });
      if (!r) {
        m.logger_.Errorf("Failed to process review match %v", r.error());
        m.context_->RecordError(Errorf("failed to process review match: %w", r.error()));
        return m.Collected();
      }
      return {};
    };
    if (m.options_.match_by_invariants) {
      if (s->invariant() == t->invariant()) RV_TRY(apply(0));
    } else {
      for (size_t i = 0; i < programs.size(); ++i) {
        if (!programs[i].Run().IsTrue()) continue;
        if (debug) m.logger_.Debug(AppliedRecord(rules[i], m.LogIter()));
        RV_TRY(apply(i));
      }
    }
    progress.Done(++done);
    return {};
  }

  // In the one group of all pairs, the rules usually say which pairs can
  // match at all (equal invariants, shared location fields): only those are
  // evaluated, in the order of the full walk, and the pairs passed over
  // count as done.
  Result<void> Indexed(const Group& g, const PairIndex& index, uint64_t total) {
    std::unordered_map<const proto::Review*, uint32_t> target_at;
    target_at.reserve(g.targets.size());
    for (uint32_t i = 0; i < g.targets.size(); ++i) target_at.emplace(g.targets[i], i);
    // The last count of the full walk: the pair that reaches it is the
    // walk's last, after which the walk finishes even with errors.
    uint64_t walk_end = 0;
    for (proto::Review* s : g.sources) walk_end += g.targets.size() - target_at.count(s);
    std::vector<uint32_t> candidates;
    uint64_t evaluated = 0;
    for (proto::Review* s : g.sources) {
      auto self = target_at.find(s);
      const int64_t self_at = self == target_at.end() ? int64_t{-1} : int64_t{self->second};
      const uint64_t base = done;
      index.Candidates(*s, &candidates);
      for (uint32_t j : candidates) {
        if (j == self_at) continue;
        // The pairs before this one in the walk, the review itself excepted.
        const uint64_t before = base + j - (self_at >= 0 && self_at < j ? 1 : 0);
        progress.DoneThrough(done, before);
        done = before;
        RV_TRY(Evaluate(s, g.targets[j]));
        // An error a rule recorded ends the walk at the next pair, as in
        // the full walk; only after the very last pair does it finish.
        if (m.context_->HasErrors() && done != walk_end) return m.Collected();
      }
      const uint64_t after = base + g.targets.size() - (self_at >= 0 ? 1 : 0);
      progress.DoneThrough(done, after);
      done = after;
      evaluated += candidates.size();
    }
    m.logger_.Debugf("Evaluated %v of %v pairs: the others cannot match", evaluated, total);
    progress.Finish();
    return m.Collected();
  }

  // Only the pairs the index lets through are evaluated; a pair passed
  // over counts as done, and an error a rule recorded ends the walk at it
  // as at any pair.
  Result<void> Listed(const ListedPairs& listed) {
    const std::optional<PairIndex> index =
        ListedPairsIndex(m.options_.match_by_invariants, m.targets_, programs);
    PairIndex::SourceKeys keys;
    for (size_t i = 0; i < listed.size; ++i) {
      const ReviewPair& pair = listed.pairs[i];
      if (MayFire(index ? &*index : nullptr, &keys, *pair[0], listed.target_at[i])) {
        RV_TRY(Evaluate(pair[0], pair[1]));
      } else {
        RV_TRY(m.Collected());
        progress.Done(++done);
      }
    }
    progress.Finish();
    return m.Collected();
  }

  Result<void> Full(const std::vector<Group>& groups, RepeatedPairs repeated) {
    PairSet visited;
    for (const Group& g : groups) {
      for (proto::Review* s : g.sources) {
        for (proto::Review* t : g.targets) {
          if (s == t) continue;
          if (repeated == RepeatedPairs::kOnce && !visited.Insert(s->id(), t->id())) continue;
          RV_TRY(Evaluate(s, t));
        }
      }
    }
    progress.Finish();
    return m.Collected();
  }
};

Result<void> ReviewMatcher::Walks::GroupsOnThreads(const std::vector<Group>& groups,
                                                   const ListedPairs* listed,
                                                   const PairSteps& steps, size_t workers) const {
  const std::optional<PairIndex> index =
      ListedPairsIndex(m.options_.match_by_invariants, m.targets_, programs);
  return GroupedWalk{m, groups, rules, steps, workers, progress, index ? &*index : nullptr, listed}
      .Run();
}

Result<void> ReviewMatcher::Walks::OneGroupOnThreads(const Group& g, const PairSteps& steps,
                                                     size_t workers) const {
  return ParallelWalk{m, g, rules, steps, programs, workers, progress}.Run();
}

Result<void> ReviewMatcher::Walks::Indexed(const Group& g, const PairIndex& index, uint64_t total,
                                           const RuleAppliedFunc& callback) const {
  return OneThreadWalk{m, rules, programs, progress, callback}.Indexed(g, index, total);
}

Result<void> ReviewMatcher::Walks::Listed(const ListedPairs& listed,
                                          const RuleAppliedFunc& callback) const {
  return OneThreadWalk{m, rules, programs, progress, callback}.Listed(listed);
}

Result<void> ReviewMatcher::Walks::Full(const std::vector<Group>& groups, RepeatedPairs repeated,
                                        const RuleAppliedFunc& callback) const {
  return OneThreadWalk{m, rules, programs, progress, callback}.Full(groups, repeated);
}

}  // namespace rv::engine
