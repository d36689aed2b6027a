// The walks of a 2-way run, private to the matcher: Evaluate2Way
// (review_matcher.cc) chooses one by the run's options, lists and rules,
// and review_walks.cc holds them. Whichever is chosen, the callback sees
// the same pairs in the same order, the progress task the same hand-overs
// and the run the same errors as in the plain walk over the groups on one
// thread: the walks differ only in the pairs they can pass over (the pair
// index, the listed pairs) and in how many threads evaluate them.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "engine/pair_index.h"
#include "engine/review_matcher.h"
#include "rules/program.h"

namespace rv::engine {

// Runs the progress task's own state machine, so that only the pairs that
// change what it logs cross the (blocking) hand-over.
class ReviewMatcher::ProgressFilter {
 public:
  ProgressFilter(const ReviewMatcherOptions& options, uint64_t total)
      : hand_over_(options.progress), percent_(options.percent), total_(total) {
    if (hand_over_) hand_over_(Progress{total_, 0});
  }
  void Done(uint64_t done) {
    if (!hand_over_) return;
    done_ = done;
    const double pct = percent_(done, total_);
    if (pct - last_ < 5) return;
    last_ = pct;
    sent_ = done;
    hand_over_(Progress{total_, done});
  }
  // The same as Done for every count after `from` up to `to`, for pairs
  // known to yield nothing: only the counts at which the logged percentage
  // moves are computed and handed over.
  void DoneThrough(uint64_t from, uint64_t to) {
    if (!hand_over_ || to <= from) return;
    for (;;) {
      // The first count whose percentage is 5 above the last one logged.
      double want = (last_ + 5) * static_cast<double>(total_) / 100;
      uint64_t d = want <= static_cast<double>(from) ? from + 1 : static_cast<uint64_t>(want);
      while (d > from + 1 && percent_(d - 1, total_) - last_ >= 5) --d;
      while (d <= to && percent_(d, total_) - last_ < 5) ++d;
      if (d > to) break;
      Done(d);
      from = d;
    }
    done_ = to;
  }
  // Hands over the last pair when it was not handed over already.
  void Finish() {
    if (hand_over_ && done_ != sent_) {
      sent_ = done_;
      hand_over_(Progress{total_, done_});
    }
  }

 private:
  const ProgressHandOver& hand_over_;
  PercentFormula percent_;
  uint64_t total_;
  double last_ = 0;
  uint64_t done_ = 0, sent_ = 0;
};

// What every walk is given, and the walks Evaluate2Way chooses among.
struct ReviewMatcher::Walks {
  ReviewMatcher& m;
  std::span<const std::string> rules;
  const std::vector<rules::Program>& programs;  // none when pairing by invariants
  ProgressFilter& progress;

  // On `workers` threads, for a callback with the record step alone and
  // rules without effect: the groups' pairs, each (source id, target id)
  // once (GroupedWalk); `listed` when MinimizeData listed them, else null.
  Result<void> GroupsOnThreads(const std::vector<Group>& groups, const ListedPairs* listed,
                               const PairSteps& steps, size_t workers) const;
  // On `workers` threads: the one group of distinct sources and targets,
  // ids unique on each side, with rules without effect (ParallelWalk).
  Result<void> OneGroupOnThreads(const Group& g, const PairSteps& steps, size_t workers) const;
  // On this thread, the one group with ids unique on each side: only the
  // pairs `index` (over g's targets) lets through; out of `total` pairs.
  Result<void> Indexed(const Group& g, const PairIndex& index, uint64_t total,
                       const RuleAppliedFunc& callback) const;
  // On this thread: the pairs MinimizeData listed.
  Result<void> Listed(const ListedPairs& listed, const RuleAppliedFunc& callback) const;
  // On this thread: every pair of every group but a record with itself,
  // a repeated (source id, target id) pair as `repeated` says.
  Result<void> Full(const std::vector<Group>& groups, RepeatedPairs repeated,
                    const RuleAppliedFunc& callback) const;
};

namespace internal {

#ifndef NDEBUG
// What the candidate pairs are chosen by: callbacks must leave it as it is.
inline std::string KeyFields(const proto::Review& r) {
  std::string out = std::to_string(r.id()) + '\0' + r.invariant();
  for (const auto& l : r.locations()) out += '\0' + l.SerializeAsString();
  return out;
}
#endif

// Runs a callback of the pair (a, b); a debug build asserts that it left
// what the candidate pairs are chosen by as it was.
template <typename Call>
Result<void> CallKeepingKeys([[maybe_unused]] const proto::Review& a,
                             [[maybe_unused]] const proto::Review& b, const Call& call) {
#ifndef NDEBUG
  const std::string keys = KeyFields(a) + KeyFields(b);
#endif
  Result<void> r = call();
  assert(KeyFields(a) + KeyFields(b) == keys && "a callback changed what pairs are chosen by");
  return r;
}

// The debug record of a rule that applied, multi-line on purpose: the rule
// (a text of the rules file, its control bytes escaped), then the pair as
// LogIter writes it.
inline std::string AppliedRecord(std::string_view rule, const std::string& pair) {
  return Format("APPLIED: rule '%v'\nto\n%v\n", EscapeControls(rule), pair);
}

// The rules compiled in an environment; the first that fails names its
// index and text.
Result<std::vector<rules::Program>> CompileAll(std::span<const std::string> rules,
                                               const rules::Environment& env);

// The records of a list, as the groups hold them.
std::vector<proto::Review*> RecordsOf(const ReviewList& list);

// A set of (source id, target id) pairs: open addressing in one array,
// kept at most half full. Location groups put every pair of every group
// through such sets, which node-based sets make the bulk of a diff's time.
class PairSet {
 public:
  // Whether the pair is new (and now in the set).
  bool Insert(uint64_t first, uint64_t second) {
    if (2 * (size_ + 1) > slots_.size()) Grow();
    for (size_t at = Hash(first, second) & (slots_.size() - 1);;
         at = (at + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[at];
      if (!slot.used) {
        slot = {first, second, true};
        ++size_;
        return true;
      }
      if (slot.first == first && slot.second == second) return false;
    }
  }
  size_t Size() const { return size_; }

 private:
  struct Slot {
    uint64_t first = 0, second = 0;
    bool used = false;
  };
  static size_t Hash(uint64_t a, uint64_t b) {
    uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL + (a << 6));
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<size_t>(h ^ (h >> 32));
  }
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
    size_ = 0;
    for (const Slot& s : old)
      if (s.used) Insert(s.first, s.second);
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace internal
}  // namespace rv::engine
