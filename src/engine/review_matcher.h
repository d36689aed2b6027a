// ReviewMatcher: runs rule texts over review pairs (replicate, diff-review)
// or over working copies of single reviews (modify), hands every pair on
// which a rule yields true to a callback, reports progress and collects the
// errors rule functions record.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "proto/exchange_pub.pb.h"
#include "rules/program.h"

namespace rv::engine {

using ReviewPtr = std::shared_ptr<proto::Review>;
// A review list. Lists share their records: the same record may stand in
// the source and the target list (process-all), and pairs of one record
// with itself are skipped by identity.
using ReviewList = std::vector<ReviewPtr>;
// The ids of a list's records in list order, read on several threads for a
// big list.
std::vector<uint64_t> IdsOf(const ReviewList& list);
// The current pair: source and target, or (as loaded, working copy) for
// modify.
using ReviewPair = std::array<proto::Review*, 2>;
// Called for every pair on which rule (its index in the rule list) yielded
// true. An error ends the run. A callback may change the markup of the pair
// (review data, comments) but never the invariant, the locations or the id
// of either member: the pair index chose the candidate pairs by them before
// the walk (checked by an assert after each call).
using RuleAppliedFunc = std::function<Result<void>(const ReviewPair& pair, size_t rule)>;

// What the change step of a callback leaves for its record step: the
// target's review data before and after the change (absent: none), or the
// whole record the ordered step only has to put in place: a journal action
// built on the worker and the snapshot lists of the pair's invariants
// (null: none), which the record step adds to the journal's maps.
struct TargetChange {
  std::optional<proto::Review::ReviewData> before;
  std::optional<proto::Review::ReviewData> after;
  std::unique_ptr<proto::ReviewModificationJournal::Action> action;
  const proto::ReviewModificationJournal::SnapshotList* source_snapshots = nullptr;
  const proto::ReviewModificationJournal::SnapshotList* target_snapshots = nullptr;
};

// A callback in two steps, which lets the walk evaluate the pairs of
// different targets on different threads while every observable effect
// keeps the order of the one-thread walk. Only `change` can fail. Called for
// every pair on which a rule yields true, as RuleAppliedFunc:
// - change may fail only where the one-thread walk would end the run with
//   the same failure; on several threads the targets of later pairs may
//   then have been changed already (the journal and report still end at
//   the failing pair).
struct PairSteps {
  // Changes the target's markup (review data, comments) as the rule means,
  // reading the source, and notes in *memo what `record` needs. It touches
  // nothing but the target and *memo: it may run on any thread, at the same
  // time as the change steps of other targets, but for one target always in
  // walk order. Empty: the callback changes nothing.
  std::function<Result<void>(const ReviewPair& pair, size_t rule, TargetChange* memo)> change;
  // The ordered part (journal, report, log lines): called on the thread that
  // started the run, for the pairs in the order of the one-thread walk
  // (source, target, rule), between the same progress hand-overs. It must
  // take the target's markup from *memo: the target may have changed since.
  // It reads ids, invariants and locations, which no step changes, and may
  // read the rest of the target only when `change` is empty.
  std::function<void(const ReviewPair& pair, size_t rule, TargetChange&& memo)> record;
};

// A progress pair: the engine first hands over (total, 0), then (total,
// done) as work is done.
struct Progress {
  uint64_t total = 0;
  uint64_t done = 0;
};
// The percentage the owning command's progress task logs for a pair.
using PercentFormula = double (*)(uint64_t done, uint64_t total);
// done x 100 / total (replicate and modify).
double PercentTimes100First(uint64_t done, uint64_t total);
// done / total x 100 (diff-review).
double PercentRatioFirst(uint64_t done, uint64_t total);
// Gives a pair to the progress task; waits until the task has taken it.
using ProgressHandOver = std::function<void(const Progress&)>;

// How the pairs are grouped before rules run (MinimizeData).
enum class MinimizeStrategy : int {
  kOneGroup = 0,    // one group of all pairs
  kByLocation = 1,  // groups of the sources and targets sharing a location key
};

struct ReviewMatcherOptions {
  // Any value without an enumerator fails the run ("unsupported strategy").
  MinimizeStrategy minimize_strategy = MinimizeStrategy::kOneGroup;
  // Pairs are matched by equal invariants and no rule is evaluated.
  bool match_by_invariants = false;
  // Where progress goes; none when empty. Only the pairs that change what a
  // progress task using `percent` logs ("Processed %v %%" once the
  // percentage has moved by 5) are handed over: the first, and each one at
  // which the logged percentage moves.
  ProgressHandOver progress;
  PercentFormula percent = PercentTimes100First;
  // The engine's messages; the process logger when absent.
  std::optional<TrovirLogger> logger;
  // How many threads a walk with PairSteps may evaluate pairs on. 0: the
  // usable processors (ProcessorCount), once the walk is large enough to
  // gain from them; any other number: that many whatever the size (1: one
  // thread). The walk also keeps to one thread whenever several could give
  // another outcome: process-all (a record on both sides), repeated ids
  // walked with the visited set (visit_repeats), location groups, rules that may record an error
  // (HasNoEffect), and debug-level logging (it shows each pair as it is applied).
  size_t workers = 0;
  // Repeated (source id, target id) pairs are skipped by a set of visited
  // pairs as the walk goes, instead of walking lists made without them (the
  // first record of each id, the location groups' pairs listed once): the
  // same walk, slower; the set's walk is what tests compare the others with.
  bool visit_repeats = false;
};

class RuleContext;
struct Environments;

class ReviewMatcher {
 public:
  // Keeps the source list by reference (Apply1Way replaces its elements)
  // and its own copy of the target list (the records are shared).
  ReviewMatcher(ReviewList& sources, ReviewList targets, ReviewMatcherOptions options = {});
  ~ReviewMatcher();
  ReviewMatcher(const ReviewMatcher&) = delete;
  ReviewMatcher& operator=(const ReviewMatcher&) = delete;

  // Evaluates every rule on every candidate pair, in rule order, whatever
  // earlier rules yielded; returns the collected errors.
  Result<void> Apply2Way(const Context& ctx, std::span<const std::string> rules,
                         const RuleAppliedFunc& callback);
  // The same with a callback in two steps; the walk may then run on several
  // threads (ReviewMatcherOptions::workers) with the same outcome.
  Result<void> Apply2Way(const Context& ctx, std::span<const std::string> rules,
                         const PairSteps& steps);
  // Evaluates every rule on a working copy of each source; the copy takes
  // the source's place when a rule yields true.
  Result<void> Apply1Way(const Context& ctx, std::span<const std::string> rules,
                         const RuleAppliedFunc& callback);

  // The current pair as text: each present member as one line of JSON with
  // the lower-camel names.
  std::string LogIter() const;

  // How many threads the last 2-way walk evaluated pairs on.
  size_t WalkThreads() const { return walk_threads_; }

 private:
  friend class ReviewMatcherTestPeer;
  struct Group {
    std::vector<proto::Review*> sources;
    std::vector<proto::Review*> targets;
    // Where each target stands in the matcher's target list, in the groups
    // MinimizeData makes: the walks over listed pairs ask the pair index
    // about a target by it.
    std::vector<uint32_t> target_at;
  };
  // The walk's listed pairs: pairs[i], its target at target_at[i] in the
  // target list, for i below size. The storage is left as allocated until
  // filled, so that its pages are first touched by the threads filling it.
  struct ListedPairs {
    std::unique_ptr<ReviewPair[]> pairs;
    std::unique_ptr<uint32_t[]> target_at;
    size_t size = 0;
  };
  // The candidate pairs of one 2-way run as MinimizeData finds them, held
  // by the run rather than by the matcher: Evaluate2Way chooses its walk by
  // them and hands the walk what it walks.
  struct MinimizedData {
    std::vector<Group> groups;
    // The number of candidate pairs.
    uint64_t total = 0;
    // With location groups and no record on both sides (and visit_repeats
    // off), the walk's pairs in its order, each (source id, target id) once.
    std::optional<ListedPairs> listed;
    // The first repeated id of the source and of the target list, if any.
    std::array<std::optional<uint64_t>, 2> repeated_ids;
  };
  Result<MinimizedData> MinimizeData(const Context& ctx) const;
  // The one group of all pairs.
  Group OneGroup() const;
  // The groups of the sources and targets sharing a location key, in the
  // order their keys first occur.
  Result<std::vector<Group>> LocationGroups(const Context& ctx) const;
  // Counts the candidate pairs of data's location groups into data->total
  // and, unless a record stands on both sides or visit_repeats is set,
  // lists them into data->listed; reads data->repeated_ids.
  Result<void> ListPairs(const Context& ctx, MinimizedData* data) const;

  class ProgressFilter;
  // The walks Evaluate2Way chooses among (engine/review_walks.h).
  // What a walk does with a repeated (source id, target id) pair.
  enum class RepeatedPairs : uint8_t { kEvaluated, kOnce };
  struct Walks;
  struct ParallelWalk;
  struct GroupedWalk;
  struct OneThreadWalk;
  // The errors recorded in the rule context so far, joined into one
  // (Error::Join; Parts() splits them again); success when there are none.
  // The errors stay recorded.
  Result<void> Collected();
  // Runs an evaluation; a failure raised inside it becomes a collected error.
  Result<void> Guarded(const std::function<Result<void>()>& run);
  Result<void> Apply2Way(const Context& ctx, std::span<const std::string> rules,
                         const RuleAppliedFunc& callback, const PairSteps* steps);
  // steps: the callback in two steps when it has them (the walk may then
  // use several threads), else null.
  Result<void> Evaluate2Way(const MinimizedData& data, std::span<const std::string> rules,
                            const RuleAppliedFunc& callback, const PairSteps* steps,
                            const std::vector<rules::Program>& programs);
  // How many threads the walk over groups with the record step alone may
  // use (1: one).
  size_t GroupedWalkWorkers(const std::vector<rules::Program>& programs, uint64_t total) const;
  // The group with only the first source and the first target of each id.
  static Group FirstOfEachId(const Group& g);
  // How many threads the walk over the one group may use (1: one).
  size_t WalkWorkers(const Group& g, RepeatedPairs repeated,
                     const std::vector<rules::Program>& programs, uint64_t total) const;
  Result<void> Evaluate1Way(std::span<const std::string> rules, const RuleAppliedFunc& callback,
                            const std::vector<rules::Program>& programs);

  ReviewList& sources_;
  const ReviewList targets_;
  ReviewMatcherOptions options_;
  TrovirLogger logger_;
  std::unique_ptr<RuleContext> context_;
  std::unique_ptr<Environments> envs_;
  size_t walk_threads_ = 1;
};

// XXH64 of warnClass, mtid and the last element of file, with nothing
// between them.
uint64_t LocationKey(const proto::Review::Location& location);
// The last element of a path: trailing slashes removed, "." for "", "/"
// for a path of slashes only.
std::string_view PathBase(std::string_view path);

}  // namespace rv::engine
