#include "engine/modifier.h"

#include <algorithm>
#include <map>
#include <span>

#include "base/key_sets.h"
#include "base/parallel.h"
#include "base/release_at_exit.h"
#include "engine/field_values.h"

namespace rv::engine {
namespace {

class PredicateFilter final : public ModifierFilter {
 public:
  explicit PredicateFilter(FilterPredicate h) : h_(std::move(h)) {}
  bool Match(const Context& ctx, const proto::Review& review) const override {
    return h_(ctx, review);
  }

 private:
  FilterPredicate h_;
};

// The list's records the filter admits, in order (all without a filter).
ReviewList Filtered(const Context& ctx, ReviewList list, const ModifierFilter* filter) {
  if (!filter) return list;
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!filter->Match(ctx, *list[i])) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
  return list;
}

}  // namespace

std::shared_ptr<const ModifierFilter> FilterFunc(FilterPredicate predicate) {
  return std::make_shared<PredicateFilter>(std::move(predicate));
}

void SnapshotListAdapter::BuildIndex() const {
  std::unordered_map<std::string_view, const proto::ReviewModificationJournal::Snapshot*> by_id;
  for (const auto& s : listing_.snapshots()) by_id[s.id()] = &s;  // a later id replaces
  // Snapshot ids in sorted order, so that answers do not depend on the
  // map's hash order.
  std::vector<const std::string*> ids;
  for (const auto& [id, list] : listing_.invariants()) ids.push_back(&id);
  std::sort(ids.begin(), ids.end(), [](const auto* a, const auto* b) { return *a < *b; });
  for (const std::string* id : ids) {
    auto snap = by_id.find(*id);
    if (snap == by_id.end()) continue;
    for (const std::string& inv : listing_.invariants().at(*id).invariants())
      *cache_[inv].add_snapshots() = *snap->second;
  }
}

const SnapshotList* SnapshotListAdapter::GetSnapshots(const Context&,
                                                      std::string_view invariant) const {
  std::call_once(once_, [this] { BuildIndex(); });
  auto it = cache_.find(invariant);
  return it == cache_.end() ? nullptr : &it->second;
}

std::shared_ptr<SnapshotListAdapter> SnapshotInfoFromList(SnapshotList listing) {
  return std::make_shared<SnapshotListAdapter>(std::move(listing));
}

Result<void> ReplicateReviewOn(const Context&, const proto::Review& source, proto::Review& target,
                               CopySkips skips) {
  if (!skips.Has(CopySkip::kReviewData) && source.has_review_data())
    *target.mutable_review_data() = source.review_data();
  target.clear_comments();
  if (skips.Has(CopySkip::kComments)) return {};
  for (const auto& c : source.comments()) {
    auto* copy = target.add_comments();
    *copy = c;
    copy->clear_review_id();
  }
  return {};
}

Modifier::Modifier(ModifierOptions options)
    : options_(std::move(options)), logger_(options_.logger ? *options_.logger : GlobalLogger()) {}

void Modifier::FormSides(const Context& ctx, ReviewList* sources, ReviewList* targets) const {
  if (options_.targets) {
    *sources = Filtered(ctx, options_.sources, options_.source_filter.get());
    *targets = Filtered(ctx, *options_.targets, options_.target_filter.get());
    return;
  }
  ReviewList source_side, target_side;
  for (const auto& r : options_.sources) (IsUntriaged(*r) ? target_side : source_side).push_back(r);
  *sources = Filtered(ctx, std::move(source_side), options_.source_filter.get());
  *targets = Filtered(ctx, std::move(target_side), options_.target_filter.get());
}

void Modifier::PrepareAction(const Context& ctx, Kind kind, const std::string& rule,
                             const proto::Review& source, const proto::Review* target,
                             TargetChange* out) const {
  if (!options_.journal) return;
  out->action = std::make_unique<proto::ReviewModificationJournal::Action>();
  auto* action = out->action.get();
  action->set_kind(kind == Kind::kReplicate ? proto::ReviewModificationJournal::Replicate
                                            : proto::ReviewModificationJournal::Update);
  if (options_.journal_detail == JournalDetail::kLinks) {
    action->set_source_id(source.id());
    if (kind == Kind::kReplicate && target) action->set_target_id(target->id());
    return;
  }
  action->set_rule(rule);
  action->set_source_invariant(source.invariant());
  action->set_source_id(source.id());
  const SnapshotInfoProvider* provider = options_.snapshots.get();
  if (provider) out->source_snapshots = provider->GetSnapshots(ctx, source.invariant());
  if (kind == Kind::kReplicate && target) {
    action->set_target_invariant(target->invariant());
    action->set_target_id(target->id());
    if (provider) out->target_snapshots = provider->GetSnapshots(ctx, target->invariant());
  }
}

// Per journal map, the list object each invariant was last set from in this
// run. The keys view the invariants of the journal's own actions.
struct Modifier::WrittenLists {
  std::unordered_map<std::string_view, const SnapshotList*> source, target;
};

namespace {

// Appends `count` elements to the list, element i filled by fill(i, element)
// on every core: the copies of a big report's reviews.
template <typename T, typename Fill>
void AppendFilled(google::protobuf::RepeatedPtrField<T>* list, size_t count, const Fill& fill) {
  const int first = list->size();
  list->Reserve(first + static_cast<int>(count));
  for (size_t i = 0; i < count; ++i) list->Add();
  constexpr size_t kPerChunk = 512;
  ParallelFor(count, static_cast<size_t>(ProcessorCount()), kPerChunk,
              [&](size_t i) { fill(i, list->Mutable(first + static_cast<int>(i))); });
}

// Appends copies of the reviews of `list` whose id is none of `matched`, in
// list order.
void CopyUnmatched(const ReviewList& list, std::span<const uint64_t> matched,
                   google::protobuf::RepeatedPtrField<proto::Review>* out) {
  const std::vector<uint8_t> among = KeysAmong(IdsOf(list), matched);
  std::vector<const proto::Review*> unmatched;
  for (size_t i = 0; i < list.size(); ++i)
    if (!among[i]) unmatched.push_back(list[i].get());
  AppendFilled(out, unmatched.size(),
               [&](size_t i, proto::Review* copy) { *copy = *unmatched[i]; });
}

// map[invariant] = *list, unless `written` says the map holds it already.
void SetList(google::protobuf::Map<std::string, SnapshotList>* map, const std::string& invariant,
             const SnapshotList* list,
             std::unordered_map<std::string_view, const SnapshotList*>* written) {
  if (!list) return;
  auto [it, fresh] = written->try_emplace(invariant, list);
  if (!fresh && it->second == list) return;
  it->second = list;
  (*map)[invariant] = *list;
}

}  // namespace

proto::ReviewModificationJournal::Action* Modifier::AddToJournal(TargetChange&& prepared,
                                                                 WrittenLists* written) {
  auto* journal = options_.journal;
  if (!journal || !prepared.action) return nullptr;
  if (journal->actions_size() == 0) journal->mutable_actions()->Reserve(1024);
  journal->mutable_actions()->AddAllocated(prepared.action.release());
  auto* action = journal->mutable_actions(journal->actions_size() - 1);
  SetList(journal->mutable_affected_source_snapshots(), action->source_invariant(),
          prepared.source_snapshots, &written->source);
  SetList(journal->mutable_affected_target_snapshots(), action->target_invariant(),
          prepared.target_snapshots, &written->target);
  return action;
}

Result<void> Modifier::Replicate(const Context& ctx, std::optional<ReviewList>* targets_out) {
  targets_out->reset();
  if (options_.sources.empty() && (!options_.targets || options_.targets->empty())) return {};
  ReviewList sources, targets;
  FormSides(ctx, &sources, &targets);
  *targets_out = targets;
  ReviewMatcher matcher(sources, std::move(targets), options_.matcher);
  PairSteps steps;
  WrittenLists written;
  // The change builds the whole journal action, markup before and after
  // included (copying the markup overwrites the target's record), so that
  // the ordered step only puts it in place.
  steps.change = [&](const ReviewPair& pair, size_t index, TargetChange* memo) -> Result<void> {
    proto::Review* target = pair[1];
    if (pair[0] == target) return {};
    PrepareAction(ctx, Kind::kReplicate, options_.rules[index], *pair[0], target, memo);
    auto* action = KeepsMarkup() ? memo->action.get() : nullptr;
    if (action && target->has_review_data()) *action->mutable_old() = target->review_data();
    RV_TRY(ReplicateReviewOn(ctx, *pair[0], *target, options_.skips));
    if (action && target->has_review_data()) *action->mutable_new_() = target->review_data();
    return {};
  };
  steps.record = [&](const ReviewPair& pair, size_t index, TargetChange&& memo) {
    const proto::Review* source = pair[0];
    const proto::Review* target = pair[1];
    if (source == target) return;
    if (options_.verbose)
      logger_.Infof("Applied rule %v on pair (%v, %v)", options_.rules[index], source->invariant(),
                    target->invariant());
    AddToJournal(std::move(memo), &written);
  };
  Result<void> run = matcher.Apply2Way(ctx, options_.rules, steps);
  // The list shares the caller's records, which go at the end of the
  // process when the program leaves them to it.
  ReleaseAtExit(std::move(sources));
  return run;
}

Result<void> Modifier::Modify(const Context& ctx) {
  if (options_.sources.empty()) return {};
  // Only the reviews the source filter admits are evaluated; their changed
  // copies go back into their places in the full list.
  ReviewList admitted;
  std::vector<size_t> places;
  admitted.reserve(options_.sources.size());
  for (size_t i = 0; i < options_.sources.size(); ++i) {
    if (options_.source_filter && !options_.source_filter->Match(ctx, *options_.sources[i]))
      continue;
    admitted.push_back(options_.sources[i]);
    places.push_back(i);
  }
  // An Update action's new markup is the copy's after every rule of the
  // run, so it is filled in once the run is over.
  std::vector<std::pair<int, const proto::Review*>> pending;
  WrittenLists written;
  ReviewMatcher matcher(admitted, ReviewList{}, options_.matcher);
  auto result = matcher.Apply1Way(
      ctx, options_.rules, [&](const ReviewPair& pair, size_t index) -> Result<void> {
        const proto::Review& loaded = *pair[0];
        const proto::Review* copy = pair[1];
        const std::string& rule = options_.rules[index];
        if (options_.verbose) logger_.Infof("Applied rule %v on to %v", rule, copy->invariant());
        TargetChange prepared;
        PrepareAction(ctx, Kind::kUpdate, rule, loaded, copy, &prepared);
        if (auto* action = AddToJournal(std::move(prepared), &written); action && KeepsMarkup()) {
          if (loaded.has_review_data()) *action->mutable_old() = loaded.review_data();
          pending.emplace_back(options_.journal->actions_size() - 1, copy);
        }
        return {};
      });
  for (size_t k = 0; k < places.size(); ++k) options_.sources[places[k]] = admitted[k];
  for (const auto& [at, copy] : pending) {
    if (copy->has_review_data())
      *options_.journal->mutable_actions(at)->mutable_new_() = copy->review_data();
  }
  return result;
}

Result<proto::ReviewDiffReport> Modifier::Diff(const Context& ctx) {
  proto::ReviewDiffReport report;
  if (options_.sources.empty() && (!options_.targets || options_.targets->empty())) return report;
  ReviewList sources, targets;
  FormSides(ctx, &sources, &targets);
  struct Match {
    const proto::Review* v1;
    const proto::Review* v2;
    size_t rule;
  };
  std::vector<Match> matches;
  ReviewMatcher matcher(sources, targets, options_.matcher);
  // Pairing changes no review: the walk only notes the matches, and the
  // report's copies of the reviews are made afterwards, on every core.
  PairSteps steps;
  steps.record = [&](const ReviewPair& pair, size_t index, TargetChange&&) {
    matches.push_back({pair[0], pair[1], index});
  };
  RV_TRY(matcher.Apply2Way(ctx, options_.rules, steps));
  AppendFilled(report.mutable_matched(), matches.size(),
               [&](size_t i, proto::ReviewDiffReport::ReviewPair* p) {
                 *p->mutable_v1() = *matches[i].v1;
                 *p->mutable_v2() = *matches[i].v2;
                 // Matching by invariants with no rules has no rule to name.
                 if (matches[i].rule < options_.rules.size()) {
                   p->set_rule(options_.rules[matches[i].rule]);
                 }
               });
  std::vector<uint64_t> matched_ids(matches.size());
  for (size_t i = 0; i < matches.size(); ++i) matched_ids[i] = matches[i].v1->id();
  CopyUnmatched(sources, matched_ids, report.mutable_only_v1());
  for (size_t i = 0; i < matches.size(); ++i) matched_ids[i] = matches[i].v2->id();
  CopyUnmatched(targets, matched_ids, report.mutable_only_v2());
  return report;
}

}  // namespace rv::engine
