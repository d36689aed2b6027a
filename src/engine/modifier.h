// Modifier: runs the rule engine over review lists for one replicate,
// modify or diff run and carries out what an applied rule means, recording
// every change in the run's journal.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/flag_set.h"
#include "engine/review_matcher.h"

namespace rv::engine {

using SnapshotList = proto::ReviewModificationJournal::SnapshotList;

// Whether a review takes part in a run.
class ModifierFilter {
 public:
  virtual ~ModifierFilter() = default;
  virtual bool Match(const Context& ctx, const proto::Review& review) const = 0;
};
using FilterPredicate = std::function<bool(const Context&, const proto::Review&)>;
// A filter over a predicate.
std::shared_ptr<const ModifierFilter> FilterFunc(FilterPredicate predicate);

// The snapshots whose warnings include an invariant.
class SnapshotInfoProvider {
 public:
  virtual ~SnapshotInfoProvider() = default;
  // A list with only `snapshots` filled, or nullptr when no snapshot holds
  // the invariant. The list lives, unchanged, as long as the provider. Safe
  // to call from several threads at once: replicate asks while it evaluates
  // pairs on several.
  virtual const SnapshotList* GetSnapshots(const Context& ctx,
                                           std::string_view invariant) const = 0;
};

// Serves GetSnapshots from one snapshot listing (snapshots, and per
// snapshot id the invariants of its warnings). The index is built once, on
// the first call, and answers later calls; the same invariant always gives
// the same list object. Safe to call from several threads.
class SnapshotListAdapter final : public SnapshotInfoProvider {
 public:
  explicit SnapshotListAdapter(SnapshotList listing) : listing_(std::move(listing)) {}
  const SnapshotList* GetSnapshots(const Context& ctx, std::string_view invariant) const override;
  const SnapshotList& Listing() const { return listing_; }

 private:
  void BuildIndex() const;
  SnapshotList listing_;
  mutable std::once_flag once_;
  // Looked up by views, so that a question allocates nothing.
  struct TextHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  mutable std::unordered_map<std::string, SnapshotList, TextHash, std::equal_to<>> cache_;
};
std::shared_ptr<SnapshotListAdapter> SnapshotInfoFromList(SnapshotList listing);

// What ReplicateReviewOn leaves out of the copy.
enum class CopySkip : uint8_t { kReviewData, kComments };
using CopySkips = FlagSet<CopySkip>;

// Copies the source's markup onto the target: its review data (unless
// CopySkip::kReviewData, and only when the source has some) and, replacing
// the target's comments, copies of its comments without review_id (none with
// CopySkip::kComments). Nothing else of the target changes.
Result<void> ReplicateReviewOn(const Context& ctx, const proto::Review& source,
                               proto::Review& target, CopySkips skips);

// What the journal's actions hold: all of it, for a journal that is
// written, or only the kind and the two review ids, for one that is only
// counted and read for its links (no rule, invariants, markup or snapshot
// lists: a run of many changes then builds a fraction of the records).
enum class JournalDetail : uint8_t { kFull, kLinks };

struct ModifierOptions {
  std::vector<std::string> rules;
  // The Modifier's own list of the caller's records: Modify puts the changed
  // copies into it, so read the results from Sources().
  ReviewList sources;
  // Absent: the sources are split into sources and targets by their markup.
  // Present, even empty: no split.
  std::optional<ReviewList> targets;
  bool verbose = false;                // log every applied rule
  std::optional<TrovirLogger> logger;  // verbose lines; the process logger when absent
  ReviewMatcherOptions matcher;        // the engine's options: its logger, progress
  proto::ReviewModificationJournal* journal = nullptr;  // filled when set
  JournalDetail journal_detail = JournalDetail::kFull;
  std::shared_ptr<const SnapshotInfoProvider> snapshots;
  std::shared_ptr<const ModifierFilter> source_filter;  // all reviews when null
  std::shared_ptr<const ModifierFilter> target_filter;
  CopySkips skips;  // what Replicate leaves out of each copy
};

class Modifier {
 public:
  explicit Modifier(ModifierOptions options);

  // Copies markup from matching sources onto targets. *targets receives the
  // targets that took part (changed or not, in order), also when the run
  // fails; nothing when both lists are empty.
  Result<void> Replicate(const Context& ctx, std::optional<ReviewList>* targets);
  // Changes the reviews by rules: every review the source filter admits and
  // a rule changed is replaced, in the source list, by its changed copy.
  Result<void> Modify(const Context& ctx);
  // Pairs the two sides by rules.
  Result<proto::ReviewDiffReport> Diff(const Context& ctx);

  // The source list (after Modify: with the changed copies in place).
  const ReviewList& Sources() const { return options_.sources; }

 private:
  enum class Kind { kReplicate, kUpdate };
  void FormSides(const Context& ctx, ReviewList* sources, ReviewList* targets) const;
  // The journal action of an applied rule, without its markup, into
  // out->action, and the snapshot lists of its invariants into out's
  // snapshot members; nothing without a journal. Reads only the pair and
  // the provider, so it may run on any thread.
  void PrepareAction(const Context& ctx, Kind kind, const std::string& rule,
                     const proto::Review& source, const proto::Review* target,
                     TargetChange* out) const;
  // Moves a prepared action to the end of the journal and sets its snapshot
  // lists in the journal's maps, as assigning them would: the last write of
  // an invariant wins. A list the map already holds from this same list
  // object (`written`, per map, of this run) is not copied again. Returns
  // the action as it is in the journal, null when none was prepared.
  struct WrittenLists;
  proto::ReviewModificationJournal::Action* AddToJournal(TargetChange&& prepared,
                                                         WrittenLists* written);

  // Whether journal actions carry the markup before and after the change.
  bool KeepsMarkup() const {
    return options_.journal && options_.journal_detail == JournalDetail::kFull;
  }

  ModifierOptions options_;
  TrovirLogger logger_;
};

}  // namespace rv::engine
