#include "engine/review_matcher.h"

#include <xxhash.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_map>

#include "base/key_sets.h"
#include "base/parallel.h"
#include "engine/environments.h"
#include "engine/pair_index.h"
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

namespace {

#ifndef NDEBUG
// What the candidate pairs are chosen by: callbacks must leave it as it is.
std::string KeyFields(const proto::Review& r) {
  std::string out = std::to_string(r.id()) + '\0' + r.invariant();
  for (const auto& l : r.locations()) out += '\0' + l.SerializeAsString();
  return out;
}
#endif

// The debug record of a rule that applied, multi-line on purpose: the rule
// (a text of the rules file, its control bytes escaped), then the pair as
// LogIter writes it.
std::string AppliedRecord(std::string_view rule, const std::string& pair) {
  return Format("APPLIED: rule '%v'\nto\n%v\n", EscapeControls(rule), pair);
}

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

// The records of a list, as the groups hold them.
std::vector<proto::Review*> RecordsOf(const ReviewList& list) {
  std::vector<proto::Review*> out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(r.get());
  return out;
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

}  // namespace

std::vector<uint64_t> IdsOf(const ReviewList& list) { return IdsOfList(list); }

Result<std::vector<ReviewMatcher::Group>> ReviewMatcher::MinimizeData(const Context& ctx,
                                                                      uint64_t* total) {
  walk_pairs_.reset();
  repeated_ids_ = {RepeatedId(sources_), RepeatedId(targets_)};
  if (options_.minimize_strategy == MinimizeStrategy::kOneGroup || options_.match_by_invariants) {
    Group all;
    all.sources = RecordsOf(sources_);
    all.targets = RecordsOf(targets_);
    all.target_at.resize(targets_.size());
    std::iota(all.target_at.begin(), all.target_at.end(), uint32_t{0});
    *total = static_cast<uint64_t>(sources_.size()) * targets_.size();
    std::vector<Group> groups;
    groups.push_back(std::move(all));
    return groups;
  }
  if (options_.minimize_strategy != MinimizeStrategy::kByLocation) {
    return Fail(Error("unsupported strategy"));
  }
  // Groups are visited in the order their keys first occur.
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
  const bool unique_ids = !repeated_ids_[0] && !repeated_ids_[1];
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
    *total = most;
    if (!listed) return groups;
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
    walk_pairs_ = std::move(ordered);
    return groups;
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
  *total = pairs.Size() + met_once;
  if (listed) walk_pairs_ = std::move(ordered);
  return groups;
}

Result<void> ReviewMatcher::Guarded(const std::function<Result<void>()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    // A failure raised while a pair is evaluated or a callback runs becomes
    // an error of the run, with everything done before it kept.
    context_->RecordError(Error(e.what()));
  } catch (const LogPanic& p) {
    context_->RecordError(Error(p.Message()));
  } catch (...) {
    context_->RecordError(Error("unknown failure"));
  }
  return Collected();
}

namespace {

// Below this many pairs one thread is quicker than starting several.
constexpr uint64_t kParallelFromPairs = uint64_t{1} << 16;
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

size_t ReviewMatcher::WalkWorkers(const Group& g, bool track_visits,
                                  const std::vector<rules::Program>& programs,
                                  uint64_t total) const {
  if (options_.workers == 1 || track_visits || logger_.IsDebugLevel()) return 1;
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
    try {
      auto evaluate = [&](uint32_t k, uint32_t j) -> bool {
        proto::Review* s = sources[k];
        proto::Review* t = g.targets[j];
        at = (first + k) * n_targets + j;
        auto fire = [&](size_t rule) -> bool {
          Fired f{k, j, static_cast<uint32_t>(rule), nullptr};
          if (steps.change) {
            f.memo = std::make_unique<TargetChange>();
#ifndef NDEBUG
            const std::string keys = KeyFields(*s) + KeyFields(*t);
#endif
            Result<void> r = steps.change(ReviewPair{s, t}, rule, f.memo.get());
            assert(KeyFields(*s) + KeyFields(*t) == keys &&
                   "a callback changed what pairs are chosen by");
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
    } catch (const std::exception& e) {
      range.failure = Failure{at, false, 0, Error(e.what())};
    } catch (const LogPanic& p) {
      range.failure = Failure{at, false, 0, Error(p.Message())};
    } catch (...) {
      range.failure = Failure{at, false, 0, Error("unknown failure")};
    }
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

namespace {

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
  const PairIndex* index;  // null: every pair is evaluated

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
    std::vector<ReviewPair> listed;
    std::vector<uint32_t> listed_at;
    if (!m.walk_pairs_) {
      PairSet visited;
      for (const Group& g : groups) {
        assert(g.target_at.size() == g.targets.size() && "the groups MinimizeData made");
        for (proto::Review* s : g.sources) {
          for (size_t k = 0; k < g.targets.size(); ++k) {
            proto::Review* t = g.targets[k];
            if (s != t && visited.Insert(s->id(), t->id())) {
              listed.push_back({s, t});
              listed_at.push_back(g.target_at[k]);
            }
          }
        }
      }
    }
    const std::span<const ReviewPair> all =
        m.walk_pairs_ ? std::span(m.walk_pairs_->pairs.get(), m.walk_pairs_->size) : listed;
    const std::span<const uint32_t> all_at =
        m.walk_pairs_ ? std::span(m.walk_pairs_->target_at.get(), m.walk_pairs_->size) : listed_at;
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
      // A failure to start the threads is raised here, as on this thread.
      std::exception_ptr failed;
      std::jthread next;
      if (k + 1 < n_steps) {
        next = std::jthread([&, k] {
          try {
            EvaluateStep(pool, step(k + 1).first, step(k + 1).second, &ahead);
          } catch (...) {
            failed = std::current_exception();
          }
        });
      }
      RV_TRY(RecordStep(step(k).first, current, &done));
      next = {};  // joined
      if (failed) std::rethrow_exception(failed);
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
    try {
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
    } catch (const std::exception& e) {
      piece.failure.emplace(static_cast<uint32_t>(i), Error(e.what()));
    } catch (const LogPanic& p) {
      piece.failure.emplace(static_cast<uint32_t>(i), Error(p.Message()));
    } catch (...) {
      piece.failure.emplace(static_cast<uint32_t>(i), Error("unknown failure"));
    }
  }

  std::vector<PairIndex::SourceKeys> source_keys;  // per worker
};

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
  uint64_t total = 0;
  auto groups = MinimizeData(ctx, &total);
  if (!groups) return Fail(Errorf("failed to minimize input data: %w", groups.error()));
  logger_.Debugf("Minimized data to %v possible match pairs and %v groups", total, groups->size());
  return Guarded([&] { return Evaluate2Way(*groups, total, rules, callback, steps, programs); });
}

Result<void> ReviewMatcher::Evaluate2Way(const std::vector<Group>& groups, uint64_t total,
                                         std::span<const std::string> rules,
                                         const RuleAppliedFunc& callback, const PairSteps* steps,
                                         const std::vector<rules::Program>& programs) {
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
       {std::pair{repeated_ids_[0], "source"}, std::pair{repeated_ids_[1], "target"}}) {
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
  if (steps && !steps->change && track_visits) {
    const size_t workers = GroupedWalkWorkers(programs, total);
    walk_threads_ = workers;
    if (workers > 1) {
      const std::optional<PairIndex> index =
          ListedPairsIndex(options_.match_by_invariants, targets_, programs);
      return GroupedWalk{*this, walked, rules, *steps, workers, progress, index ? &*index : nullptr}
          .Run();
    }
  }
  if (steps && one_group && walked.size() == 1) {
    const size_t workers = WalkWorkers(walked[0], track_visits, programs, total);
    walk_threads_ = workers;
    if (workers > 1) {
      return ParallelWalk{*this, walked[0], rules, *steps, programs, workers, progress}.Run();
    }
  }
  PairSet visited;
  const bool debug = logger_.IsDebugLevel();
  uint64_t done = 0;
  auto evaluate = [&](proto::Review* s, proto::Review* t) -> Result<void> {
    RV_TRY(Collected());
    context_->SetPair(s, t);
    const ReviewPair pair{s, t};
    auto apply = [&](size_t rule) -> Result<void> {
#ifndef NDEBUG
      const std::string keys = KeyFields(*s) + KeyFields(*t);
#endif
      Result<void> r = callback(pair, rule);
      assert(KeyFields(*s) + KeyFields(*t) == keys &&
             "a callback changed what pairs are chosen by");
      if (!r) {
        logger_.Errorf("Failed to process review match %v", r.error());
        context_->RecordError(Errorf("failed to process review match: %w", r.error()));
        return Collected();
      }
      return {};
    };
    if (options_.match_by_invariants) {
      if (s->invariant() == t->invariant()) RV_TRY(apply(0));
    } else {
      for (size_t i = 0; i < programs.size(); ++i) {
        if (!programs[i].Run().IsTrue()) continue;
        if (debug) logger_.Debug(AppliedRecord(rules[i], LogIter()));
        RV_TRY(apply(i));
      }
    }
    progress.Done(++done);
    return {};
  };
  // In the one group of all pairs, the rules usually say which pairs can
  // match at all (equal invariants, shared location fields): only those are
  // evaluated, in the order of the full walk, and the pairs passed over
  // count as done.
  if (one_group && !track_visits && walked.size() == 1) {
    const Group& g = walked[0];
    std::optional<PairIndex> index = options_.match_by_invariants
                                         ? PairIndex::ForInvariants(g.targets)
                                         : PairIndex::ForRules(programs, g.targets);
    if (index) {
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
        index->Candidates(*s, &candidates);
        for (uint32_t j : candidates) {
          if (j == self_at) continue;
          // The pairs before this one in the walk, the review itself excepted.
          const uint64_t before = base + j - (self_at >= 0 && self_at < j ? 1 : 0);
          progress.DoneThrough(done, before);
          done = before;
          RV_TRY(evaluate(s, g.targets[j]));
          // An error a rule recorded ends the walk at the next pair, as in
          // the full walk; only after the very last pair does it finish.
          if (context_->HasErrors() && done != walk_end) return Collected();
        }
        const uint64_t after = base + g.targets.size() - (self_at >= 0 ? 1 : 0);
        progress.DoneThrough(done, after);
        done = after;
        evaluated += candidates.size();
      }
      logger_.Debugf("Evaluated %v of %v pairs: the others cannot match", evaluated, total);
      progress.Finish();
      return Collected();
    }
  }
  if (walk_pairs_ && track_visits) {
    // Only the pairs the index lets through are evaluated; a pair passed
    // over counts as done, and an error a rule recorded ends the walk at it
    // as at any pair.
    const std::optional<PairIndex> index =
        ListedPairsIndex(options_.match_by_invariants, targets_, programs);
    PairIndex::SourceKeys keys;
    for (size_t i = 0; i < walk_pairs_->size; ++i) {
      const ReviewPair& pair = walk_pairs_->pairs[i];
      if (MayFire(index ? &*index : nullptr, &keys, *pair[0], walk_pairs_->target_at[i])) {
        RV_TRY(evaluate(pair[0], pair[1]));
      } else {
        RV_TRY(Collected());
        progress.Done(++done);
      }
    }
    progress.Finish();
    return Collected();
  }
  for (const Group& g : walked) {
    for (proto::Review* s : g.sources) {
      for (proto::Review* t : g.targets) {
        if (s == t) continue;
        if (track_visits && !visited.Insert(s->id(), t->id())) continue;
        RV_TRY(evaluate(s, t));
      }
    }
  }
  progress.Finish();
  return Collected();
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
#ifndef NDEBUG
      const std::string keys = KeyFields(*loaded) + KeyFields(*copy);
#endif
      Result<void> r = callback(ReviewPair{loaded.get(), copy.get()}, k);
      assert(KeyFields(*loaded) + KeyFields(*copy) == keys &&
             "a callback changed what pairs are chosen by");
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
