#include "engine/review_matcher.h"

#include <xxhash.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "base/key_sets.h"
#include "base/parallel.h"
#include "base/thrown.h"
#include "engine/environments.h"
#include "engine/pair_index.h"
#include "engine/review_walks.h"
#include "engine/rule_context.h"
#include "formats/proto_json.h"
#include "rules/program.h"

namespace rv::engine {

double PercentTimes100First(uint64_t done, uint64_t total) {
  return static_cast<double>(done) * 100 / static_cast<double>(total);
}

double PercentRatioFirst(uint64_t done, uint64_t total) {
  return static_cast<double>(done) / static_cast<double>(total) * 100;
}

std::string_view PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

uint64_t LocationKey(const proto::Review::Location& location) {
  thread_local std::string key;
  key.assign(location.warnclass());
  key.append(location.mtid());
  key.append(PathBase(location.file()));
  return XXH64(key.data(), key.size(), 0);
}

struct Environments {
  rules::Environment pair;
  rules::Environment single;
};

ReviewMatcher::ReviewMatcher(ReviewList& sources, ReviewList targets, ReviewMatcherOptions options)
    : sources_(sources),
      targets_(std::move(targets)),
      options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : GlobalLogger()),
      context_(std::make_unique<RuleContext>(logger_)),
      envs_(std::make_unique<Environments>(Environments{NewPairEnvironment(context_.get()),
                                                        NewSingleEnvironment(context_.get())})) {}

ReviewMatcher::~ReviewMatcher() = default;

std::string ReviewMatcher::LogIter() const {
  std::string out;
  for (const proto::Review* r : {context_->First(), context_->Second()}) {
    if (!r) continue;
    const size_t mark = out.size();
    if (formats::AppendMessageJson(*r, {.camel_case_names = true}, &out)) {
      out.push_back('\n');
    } else {
      out.resize(mark);
    }
  }
  return out;
}

Result<void> ReviewMatcher::Collected() {
  if (!context_->HasErrors()) return {};
  return Fail(Error::Join(context_->Errors()));
}

namespace internal {

Result<std::vector<rules::Program>> CompileAll(std::span<const std::string> rules,
                                               const rules::Environment& env) {
  std::vector<rules::Program> programs;
  programs.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    auto p = rules::Compile(rules[i], env);
    if (!p) return Fail(Errorf("invalid expression %v %v: %w", i, Excerpt(rules[i]), p.error()));
    programs.push_back(std::move(*p));
  }
  return programs;
}

// The records of a list, as the groups hold them.
std::vector<proto::Review*> RecordsOf(const ReviewList& list) {
  std::vector<proto::Review*> out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(r.get());
  return out;
}

}  // namespace internal

namespace {

// The ids of a list's records (or of pointers to them), read on several
// threads for a big list.
template <typename List>
std::vector<uint64_t> IdsOfList(const List& list) {
  std::vector<uint64_t> ids(std::size(list));
  constexpr size_t kChunk = 16384;
  const size_t workers = ids.size() < 4 * kChunk ? 1 : static_cast<size_t>(ProcessorCount());
  ParallelFor(ids.size(), workers, kChunk, [&](size_t i) { ids[i] = list[i]->id(); });
  return ids;
}

// The first id that repeats in a list, if any.
std::optional<uint64_t> RepeatedId(const ReviewList& list) {
  const std::vector<uint64_t> ids = IdsOfList(list);
  if (auto at = FirstRepeatedKey(ids)) return ids[*at];
  return std::nullopt;
}

// The addresses of a list's records.
template <typename List>
std::vector<uint64_t> AddressesOf(const List& list) {
  std::vector<uint64_t> out;
  out.reserve(std::size(list));
  for (const auto& r : list) out.push_back(reinterpret_cast<uintptr_t>(std::to_address(r)));
  return out;
}

// Whether a record stands among both the sources and the targets (lists
// of records or of pointers to them).
template <typename Sources, typename Targets>
bool SharesRecord(const Sources& sources, const Targets& targets) {
  return AnyKeyAmong(AddressesOf(targets), AddressesOf(sources));
}

}  // namespace

using internal::AppliedRecord;
using internal::CallKeepingKeys;
using internal::CompileAll;
using internal::PairSet;
using internal::RecordsOf;

std::vector<uint64_t> IdsOf(const ReviewList& list) { return IdsOfList(list); }

Result<ReviewMatcher::MinimizedData> ReviewMatcher::MinimizeData(const Context& ctx) const {
  MinimizedData data;
  data.repeated_ids = {RepeatedId(sources_), RepeatedId(targets_)};
  if (options_.minimize_strategy == MinimizeStrategy::kOneGroup || options_.match_by_invariants) {
    data.groups.push_back(OneGroup());
    data.total = static_cast<uint64_t>(sources_.size()) * targets_.size();
    return data;
  }
  if (options_.minimize_strategy != MinimizeStrategy::kByLocation) {
    return Fail(Error("unsupported strategy"));
  }
  data.groups = RV_TRY(LocationGroups(ctx));
  RV_TRY(ListPairs(ctx, &data));
  return data;
}

ReviewMatcher::Group ReviewMatcher::OneGroup() const {
  Group all;
  all.sources = RecordsOf(sources_);
  all.targets = RecordsOf(targets_);
  all.target_at.resize(targets_.size());
  std::iota(all.target_at.begin(), all.target_at.end(), uint32_t{0});
  return all;
}

Result<std::vector<ReviewMatcher::Group>> ReviewMatcher::LocationGroups(const Context& ctx) const {
  std::vector<Group> groups;
  std::unordered_map<uint64_t, size_t> index;
  for (const auto& s : sources_) {
    if (auto err = ctx.Err()) return Fail(*err);
    for (const auto& loc : s->locations()) {
      auto [it, fresh] = index.try_emplace(LocationKey(loc), groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].sources.push_back(s.get());
    }
  }
  for (uint32_t j = 0; j < targets_.size(); ++j) {
    if (auto err = ctx.Err()) return Fail(*err);
    proto::Review* t = targets_[j].get();
    for (const auto& loc : t->locations()) {
      auto [it, fresh] = index.try_emplace(LocationKey(loc), groups.size());
      if (fresh) {
        groups.emplace_back();  // no source has the key: a group without pairs
        continue;
      }
      groups[it->second].targets.push_back(t);
      groups[it->second].target_at.push_back(j);
    }
  }
  return groups;
}

Result<void> ReviewMatcher::ListPairs(const Context& ctx, MinimizedData* data) const {
  const std::vector<Group>& groups = data->groups;
  // The candidate pairs, each (source id, target id) once. Without a record
  // on both sides no pair is skipped as a record with itself, so these are
  // exactly the pairs the walk evaluates: they are kept, in its order, and
  // the walk does not list them again.
  const bool shared = SharesRecord(sources_, targets_);
  // With ids unique on each side a pair of ids is a pair of records, which
  // a group lists once for every entry of the source times every entry of
  // the target it holds. A record of one location stands in one group once,
  // so a pair of two such records is met once in all and needs no set; only
  // the pairs with a record of several locations go through it.
  const bool unique_ids = !data->repeated_ids[0] && !data->repeated_ids[1];
  auto once = [&](const proto::Review* r) { return unique_ids && r->locations_size() == 1; };
  // At most every pair of every group.
  uint64_t most = 0;
  for (const Group& g : groups) most += uint64_t{g.sources.size()} * g.targets.size();
  const bool listed = !shared && !options_.visit_repeats;
  ListedPairs ordered;
  if (listed) {
    ordered.pairs = std::make_unique_for_overwrite<ReviewPair[]>(most);
    ordered.target_at = std::make_unique_for_overwrite<uint32_t[]>(most);
  }
  auto list = [&](uint64_t at, proto::Review* s, const Group& g, size_t k) {
    ordered.pairs[at] = {s, g.targets[k]};
    ordered.target_at[at] = g.target_at[k];
  };
  if (std::ranges::all_of(groups, [&](const Group& g) {
        return std::ranges::all_of(g.sources, once) && std::ranges::all_of(g.targets, once);
      })) {
    // Every pair is met once: each group's pairs go in their place, the
    // groups spread over the processors.
    data->total = most;
    if (!listed) return {};
    if (auto err = ctx.Err()) return Fail(*err);
    std::vector<uint64_t> start(groups.size());
    for (size_t k = 1; k < groups.size(); ++k) {
      start[k] =
          start[k - 1] + uint64_t{groups[k - 1].sources.size()} * groups[k - 1].targets.size();
    }
    ParallelFor(groups.size(), ProcessorCount(), 1, [&](size_t k) {
      const Group& g = groups[k];
      uint64_t at = start[k];
      for (proto::Review* s : g.sources) {
        for (size_t j = 0; j < g.targets.size(); ++j) list(at++, s, g, j);
      }
    });
    ordered.size = most;
    data->listed = std::move(ordered);
    return {};
  }
  PairSet pairs;
  uint64_t met_once = 0;
  for (const Group& g : groups) {
    if (auto err = ctx.Err()) return Fail(*err);
    for (proto::Review* s : g.sources) {
      const bool source_once = once(s);
      for (size_t k = 0; k < g.targets.size(); ++k) {
        proto::Review* t = g.targets[k];
        if (source_once && once(t)) {
          ++met_once;
        } else if (!pairs.Insert(s->id(), t->id())) {
          continue;
        }
        if (listed) list(ordered.size++, s, g, k);
      }
    }
  }
  data->total = pairs.Size() + met_once;
  if (listed) data->listed = std::move(ordered);
  return {};
}

Result<void> ReviewMatcher::Guarded(const std::function<Result<void>()>& run) {
  Result<void> result;
  // A failure raised while a pair is evaluated or a callback runs becomes
  // an error of the run, with everything done before it kept.
  if (std::optional<Error> thrown = ErrorThrownBy([&] { result = run(); })) {
    context_->RecordError(std::move(*thrown));
    return Collected();
  }
  return result;
}

namespace {

// Below this many pairs one thread is quicker than starting several.
constexpr uint64_t kParallelFromPairs = uint64_t{1} << 16;

}  // namespace

size_t ReviewMatcher::GroupedWalkWorkers(const std::vector<rules::Program>& programs,
                                         uint64_t total) const {
  if (options_.workers == 1 || logger_.IsDebugLevel()) return 1;
  if (options_.workers == 0 && total < kParallelFromPairs) return 1;
  if (!options_.match_by_invariants && !std::ranges::all_of(programs, HasNoEffect)) return 1;
  return options_.workers ? options_.workers : ProcessorCount();
}

ReviewMatcher::Group ReviewMatcher::FirstOfEachId(const Group& g) {
  Group first;
  for (auto [from, to] :
       {std::pair{&g.sources, &first.sources}, std::pair{&g.targets, &first.targets}}) {
    const std::vector<uint8_t> taken = TakeEachOnce(IdsOfList(*from));
    for (size_t i = 0; i < from->size(); ++i)
      if (taken[i]) to->push_back((*from)[i]);
  }
  return first;
}

size_t ReviewMatcher::WalkWorkers(const Group& g, RepeatedPairs repeated,
                                  const std::vector<rules::Program>& programs,
                                  uint64_t total) const {
  if (options_.workers == 1 || repeated == RepeatedPairs::kOnce || logger_.IsDebugLevel()) {
    return 1;
  }
  if (g.sources.empty() || g.targets.size() < 2) return 1;
  if (options_.workers == 0 && total < kParallelFromPairs) return 1;
  // A rule that may record an error ends the run at the pair after it, which
  // threads running ahead cannot take back.
  if (!options_.match_by_invariants && !std::ranges::all_of(programs, HasNoEffect)) return 1;
  // A record on both sides is read as a source while it changes as a target.
  if (SharesRecord(g.sources, g.targets)) return 1;
  const size_t workers = options_.workers ? options_.workers : ProcessorCount();
  return std::min(workers, g.targets.size());
}

Result<void> ReviewMatcher::Apply2Way(const Context& ctx, std::span<const std::string> rules,
                                      const RuleAppliedFunc& callback) {
  return Apply2Way(ctx, rules, callback, nullptr);
}

Result<void> ReviewMatcher::Apply2Way(const Context& ctx, std::span<const std::string> rules,
                                      const PairSteps& steps) {
  // On one thread the two steps run back to back, as one callback.
  auto whole = [&](const ReviewPair& pair, size_t rule) -> Result<void> {
    TargetChange memo;
    if (steps.change) RV_TRY(steps.change(pair, rule, &memo));
    steps.record(pair, rule, std::move(memo));
    return {};
  };
  return Apply2Way(ctx, rules, whole, &steps);
}

Result<void> ReviewMatcher::Apply2Way(const Context& ctx, std::span<const std::string> rules,
                                      const RuleAppliedFunc& callback, const PairSteps* steps) {
  std::vector<rules::Program> programs;
  if (!options_.match_by_invariants) {
    auto compiled = CompileAll(rules, envs_->pair);
    if (!compiled) {
      context_->RecordError(compiled.error());
      return Collected();
    }
    programs = std::move(*compiled);
  }
  logger_.Infof("2way mode: source count %v, target count %v", sources_.size(), targets_.size());
  auto data = MinimizeData(ctx);
  if (!data) return Fail(Errorf("failed to minimize input data: %w", data.error()));
  logger_.Debugf("Minimized data to %v possible match pairs and %v groups", data->total,
                 data->groups.size());
  return Guarded([&] { return Evaluate2Way(*data, rules, callback, steps, programs); });
}

Result<void> ReviewMatcher::Evaluate2Way(const MinimizedData& data,
                                         std::span<const std::string> rules,
                                         const RuleAppliedFunc& callback, const PairSteps* steps,
                                         const std::vector<rules::Program>& programs) {
  const std::vector<Group>& groups = data.groups;
  const uint64_t total = data.total;
  ProgressFilter progress(options_, total);
  walk_threads_ = 1;
  context_->ForgetValues();
  // Repeated (source id, target id) pairs are evaluated once. The user is
  // told once why pairs are skipped. In the one group of all pairs, with
  // ids unique on each side, no pair can repeat, so the visited set (an
  // entry per pair) is kept only when ids repeat; location groups list a
  // review once per location and always need it.
  bool repeats = false;
  for (auto [id, name] :
       {std::pair{data.repeated_ids[0], "source"}, std::pair{data.repeated_ids[1], "target"}}) {
    if (id) {
      logger_.Warnf("%v list repeats review id %v: pairs with a repeated id are evaluated once",
                    name, *id);
      repeats = true;
      break;
    }
  }
  const bool one_group =
      options_.minimize_strategy == MinimizeStrategy::kOneGroup || options_.match_by_invariants;
  bool track_visits = !one_group || repeats;
  // In the one group, with no record on both sides, the pairs the visited
  // set lets through are those of the first source and the first target of
  // each id, in the same order: a later source of an id meets every target
  // id in the first one's row, a later target of an id meets its source
  // after the first target of that id did. So the walk over the first
  // records of each id is the same walk, and the progress it counts (one
  // per pair evaluated or passed over) is the visited walk's (one per pair
  // evaluated), out of the same total.
  std::vector<Group> first_of_ids;
  if (one_group && repeats && !options_.visit_repeats && groups.size() == 1 &&
      !SharesRecord(groups[0].sources, groups[0].targets)) {
    first_of_ids.push_back(FirstOfEachId(groups[0]));
    track_visits = false;
  }
  const std::vector<Group>& walked = first_of_ids.empty() ? groups : first_of_ids;
  const RepeatedPairs repeated = track_visits ? RepeatedPairs::kOnce : RepeatedPairs::kEvaluated;
  const Walks walks{*this, rules, programs, progress};
  if (steps && !steps->change && track_visits) {
    const size_t workers = GroupedWalkWorkers(programs, total);
    walk_threads_ = workers;
    if (workers > 1) {
      return walks.GroupsOnThreads(walked, data.listed ? &*data.listed : nullptr, *steps, workers);
    }
  }
  if (steps && one_group && walked.size() == 1) {
    const size_t workers = WalkWorkers(walked[0], repeated, programs, total);
    walk_threads_ = workers;
    if (workers > 1) return walks.OneGroupOnThreads(walked[0], *steps, workers);
  }
  if (one_group && !track_visits && walked.size() == 1) {
    const Group& g = walked[0];
    const std::optional<PairIndex> index = options_.match_by_invariants
                                               ? PairIndex::ForInvariants(g.targets)
                                               : PairIndex::ForRules(programs, g.targets);
    if (index) return walks.Indexed(g, *index, total, callback);
  }
  if (data.listed && track_visits) return walks.Listed(*data.listed, callback);
  return walks.Full(walked, repeated, callback);
}

Result<void> ReviewMatcher::Apply1Way(const Context&, std::span<const std::string> rules,
                                      const RuleAppliedFunc& callback) {
  auto programs = CompileAll(rules, envs_->single);
  if (!programs) return Fail(programs.error());
  return Guarded([&] { return Evaluate1Way(rules, callback, *programs); });
}

Result<void> ReviewMatcher::Evaluate1Way(std::span<const std::string> rules,
                                         const RuleAppliedFunc& callback,
                                         const std::vector<rules::Program>& programs) {
  const uint64_t total = sources_.size();
  ProgressFilter progress(options_, total);
  const bool debug = logger_.IsDebugLevel();
  for (size_t i = 0; i < sources_.size(); ++i) {
    // The loaded review stays alive for the callback even once its copy has
    // taken its place in the list.
    const ReviewPtr loaded = sources_[i];
    auto copy = std::make_shared<proto::Review>(*loaded);
    // The copy may sit where an earlier one was.
    context_->ForgetValues();
    for (size_t k = 0; k < programs.size(); ++k) {
      RV_TRY(Collected());
      context_->SetPair(copy.get(), nullptr);
      if (!programs[k].Run().IsTrue()) continue;
      sources_[i] = copy;
      if (debug) logger_.Info(AppliedRecord(rules[k], LogIter()));
      Result<void> r = CallKeepingKeys(*loaded, *copy, [&] {
        return callback(ReviewPair{loaded.get(), copy.get()}, k);
      });
      if (!r) {
        logger_.Errorf("Failed to change review %v", r.error());
        context_->RecordError(Errorf("failed to change review:%w", r.error()));
        return Collected();
      }
    }
    progress.Done(i + 1);
  }
  progress.Finish();
  return Collected();
}

}  // namespace rv::engine