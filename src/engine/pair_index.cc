#include "engine/pair_index.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <iterator>
#include <map>
#include <numeric>

#include "base/parallel.h"
#include "engine/environments.h"
#include "engine/field_values.h"
#include "engine/regex_cache.h"

namespace rv::engine {
namespace {

using Kind = PairIndex::Test::Kind;

// How many tests of an alternative narrow its candidates, and how much less
// selective than the best one a test may be to count.
constexpr size_t kTestsPerAlternative = 3;
constexpr uint64_t kWorseThanBest = 64;
// How many alternatives a rule's condition may have: each costs lookups per
// source.
constexpr size_t kAlternativesPerRule = 16;
// An alternative of filters alone is taken when it lets through, per source,
// at most this share of the targets or this few, and never more than the
// most (the walk holds the candidates of thousands of sources at once).
constexpr uint64_t kFilteredShare = 16;
constexpr uint64_t kFilteredTargetsFew = 64;
constexpr uint64_t kFilteredTargetsAtMost = 4096;

// Whether the argument is a text known when compiled.
bool ConstantText(const rules::Node& arg) {
  return arg.IsConstant() && arg.value.kind == rules::Kind::kText;
}

// Whether an expression argument is known when compiled and compiles, so
// that evaluating it records no error.
bool GoodPattern(const rules::Node& arg) {
  if (!ConstantText(arg)) return false;
  RegexCache probe;
  std::vector<Error> errors;
  return probe.Get(arg.value.s, &errors) != nullptr;
}

// The environment function a call names, or nothing for a call the
// environments do not tag.
std::optional<FunctionId> FunctionOf(const rules::Node& call) {
  if (!call.function || call.function->id < 0 || call.function->id >= kFunctionCount) {
    return std::nullopt;
  }
  return static_cast<FunctionId>(call.function->id);
}

// Whether the call's arguments are as `when` asks.
bool ArgumentsAre(PureWhen when, const rules::Node& call) {
  const auto& a = call.args;
  switch (when) {
    case PureWhen::kNever: return false;
    case PureWhen::kAlways: return true;
    case PureWhen::kKnownFieldValue:
      // A number is an error unless the field is "line".
      return a.size() == 2 && ConstantText(*a[0]) && a[1]->IsConstant() &&
             (a[1]->value.kind != rules::Kind::kInt || a[0]->value.s == "line");
    case PureWhen::kKnownPattern: return a.size() == 2 && GoodPattern(*a[1]);
    // Texts after the two expressions are never compiled.
    case PureWhen::kKnownPatterns:
      return a.size() >= 2 && GoodPattern(*a[1]) && (a.size() == 2 || GoodPattern(*a[2]));
    case PureWhen::kKnownExpressions:
      return !a.empty() && GoodPattern(*a[0]) && (a.size() == 1 || GoodPattern(*a[1]));
  }
  return false;
}

// Calls that only read the pair: skipping a pair on which they would run
// loses nothing (no markup change, no recorded error).
bool IsPureCall(const rules::Node& call) {
  const std::optional<FunctionId> id = FunctionOf(call);
  return id && ArgumentsAre(FunctionPureWhen(*id), call);
}

// Whether running the node, and everything under it, has no effect.
bool IsQuiet(const rules::Node& node) {
  if (node.kind == rules::NodeKind::kCall) {
    const std::optional<FunctionId> id = FunctionOf(node);
    if (!id || !ArgumentsAre(FunctionQuietWhen(*id), node)) return false;
  }
  return std::ranges::all_of(node.args, [](const auto& a) { return IsQuiet(*a); });
}

bool IsPure(const rules::Node& node) {
  if (node.kind == rules::NodeKind::kCall && !IsPureCall(node)) return false;
  return std::ranges::all_of(node.args, [](const auto& a) { return IsPure(*a); });
}

// The tests a call that only reads the pair offers.
void TestsOf(const rules::Node& node, std::vector<PairIndex::Test>* out) {
  if (node.kind != rules::NodeKind::kCall) return;
  const std::optional<FunctionId> id = FunctionOf(node);
  if (!id) return;
  const PairTest test = FunctionPairTest(*id);
  const auto& a = node.args;
  // The expressions of a cutting call from a[first]: the source's, then the
  // target's (the same when not given).
  auto with_expressions = [&](PairIndex::Test t, size_t first) {
    t.source_expression = a[first]->value.s;
    t.target_expression = a.size() > first + 1 ? a[first + 1]->value.s : t.source_expression;
    out->push_back(std::move(t));
  };
  switch (test) {
    case PairTest::kNone: return;
    case PairTest::kInvariant:
    case PairTest::kShareStrippedFiles: out->push_back({.kind = test}); return;
    case PairTest::kShareValues:
    case PairTest::kEqualValues:
      // Every named field must pass, so each field known when compiled is a
      // test of its own.
      for (const auto& arg : a)
        if (ConstantText(*arg)) out->push_back({.kind = test, .field = arg->value.s});
      return;
    case PairTest::kShareCutStarts:
    case PairTest::kShareCutEnds:
      // The expressions are known (the call only reads); the field must be.
      if (ConstantText(*a[0])) with_expressions({.kind = test, .field = a[0]->value.s}, 1);
      return;
    case PairTest::kShareStrippedCutFiles: with_expressions({.kind = test}, 0); return;
    case PairTest::kSourcePasses:
    case PairTest::kTargetPasses: {
      // Decided once per review only when nothing in the call changes.
      PairIndex::Test t{.kind = test, .function = *id};
      for (const auto& arg : a) {
        const rules::Kind k = arg->value.kind;
        if (!arg->IsConstant() ||
            (k != rules::Kind::kBool && k != rules::Kind::kInt && k != rules::Kind::kText)) {
          return;
        }
        t.args.push_back(arg->value);
      }
      out->push_back(std::move(t));
      return;
    }
  }
}

bool IsFilter(Kind kind) { return kind == Kind::kSourcePasses || kind == Kind::kTargetPasses; }
bool HasExpressions(Kind kind) {
  return kind == Kind::kShareCutStarts || kind == Kind::kShareCutEnds ||
         kind == Kind::kShareStrippedCutFiles;
}

// What tells tests apart: two equal identities test the same.
std::string Identity(const PairIndex::Test& t) {
  std::string id(1, static_cast<char>(t.kind));
  auto text = [&](std::string_view s) {
    const uint64_t size = s.size();
    id.append(reinterpret_cast<const char*>(&size), sizeof size).append(s);
  };
  text(t.field);
  text(t.source_expression);
  text(t.target_expression);
  id += static_cast<char>(t.function);
  for (const rules::Value& v : t.args) {
    id += static_cast<char>(v.kind);
    id += static_cast<char>(v.b);
    id.append(reinterpret_cast<const char*>(&v.i), sizeof v.i);
    text(v.s);
  }
  return id;
}

// Where the filters are run: each thread its own context (scratch and
// expressions).
RuleContext& FilterContext() {
  thread_local RuleContext context;
  return context;
}

// Whether the review passes the filter, on the side the filter reads.
bool Passes(const PairIndex::Test& filter, const proto::Review& review) {
  thread_local std::vector<const rules::Value*> args;
  args.clear();
  for (const rules::Value& v : filter.args) args.push_back(&v);
  RuleContext& context = FilterContext();
  const bool pass = PassesAlone(filter.function, args, review, &context);
  assert(!context.HasErrors() && "a filter with known arguments records nothing");
  return pass;
}

using Condition = PairIndex::Condition;

// Both conditions at once: every alternative of one with every alternative
// of the other. When that makes too many, the one with fewer alternatives
// alone, which is still a condition. An empty condition (none known) leaves
// the other.
Condition Both(Condition a, Condition b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.size() * b.size() > kAlternativesPerRule) return a.size() <= b.size() ? a : b;
  Condition out;
  for (const auto& x : a) {
    for (const auto& y : b) {
      out.push_back(x);
      out.back().insert(out.back().end(), y.begin(), y.end());
    }
  }
  return out;
}

// A condition of the expression (see the header), empty when none is known.
Condition ConditionOf(const rules::Node& node) {
  switch (node.kind) {
    case rules::NodeKind::kCall: {
      if (!IsPure(node)) return {};
      std::vector<PairIndex::Test> tests;
      TestsOf(node, &tests);
      if (tests.empty()) return {};
      return {std::move(tests)};
    }
    case rules::NodeKind::kAnd: {
      Condition all;
      // Operands run left to right and stop at the first one not true: an
      // operand's condition counts when everything before it only reads.
      for (const auto& operand : node.args) {
        all = Both(std::move(all), ConditionOf(*operand));
        if (!IsPure(*operand)) break;
      }
      return all;
    }
    case rules::NodeKind::kOr: {
      Condition any;
      for (const auto& operand : node.args) {
        Condition c = ConditionOf(*operand);
        if (c.empty() || any.size() + c.size() > kAlternativesPerRule) return {};
        for (auto& alternative : c) any.push_back(std::move(alternative));
      }
      return any;
    }
    default: return {};
  }
}

// The one key of a target filter: held by the targets passing it and by
// every source.
constexpr uint64_t kPassKey = 1;

enum class Side { kSource, kTarget };

// The keys of a review under a table's test, as the source or the target of
// a pair: a pair passes the test only when the two reviews have a key in
// common. Sorted, each once. Called for every review, so it hashes the
// values where they are.
void KeysOf(const proto::Review& review, const PairIndex::Test& test, const RE2* re, Side side,
            std::vector<uint64_t>* keys) {
  keys->clear();
  auto hash = [](const void* data, size_t size) { return XXH64(data, size, 0); };
  auto share_texts = [&](std::span<const std::string_view> texts) {
    for (std::string_view v : texts) keys->push_back(hash(v.data(), v.size()));
    std::ranges::sort(*keys);
    keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  };
  thread_local FieldValueList values;
  thread_local std::vector<std::string_view> texts;
  thread_local std::string arena;
  switch (test.kind) {
    case Kind::kInvariant:
      keys->push_back(hash(review.invariant().data(), review.invariant().size()));
      return;
    case Kind::kShareCutStarts:
    case Kind::kShareCutEnds:
      CutFieldValues(review, ClassifyField(test.field), *re,
                     test.kind == Kind::kShareCutStarts ? CutAt::kStart : CutAt::kEnd, &values,
                     &texts);
      return share_texts(texts);
    case Kind::kShareStrippedFiles:
      StrippedFiles(review, &arena, &texts);
      return share_texts(texts);
    case Kind::kShareStrippedCutFiles:
      StrippedCutFiles(review, *re, &values, &arena, &texts);
      return share_texts(texts);
    case Kind::kTargetPasses:
      if (side == Side::kSource || Passes(test, review)) keys->push_back(kPassKey);
      return;
    case Kind::kShareValues:
    case Kind::kEqualValues: break;
    case Kind::kNone:
    case Kind::kSourcePasses: assert(false && "not a table's test"); return;
  }
  const bool share = test.kind == Kind::kShareValues;
  // For equal sets: every value with its length, so that the set, not the
  // joined text, counts.
  thread_local std::string all;
  all.clear();
  // As the rule compares them: "line" exactly so selects the line numbers.
  if (test.field == "line") {
    thread_local std::vector<int64_t> lines;
    CollectLineValues(review, &lines);
    for (const int64_t& l : lines) {
      if (share) {
        keys->push_back(hash(&l, sizeof l));
      } else {
        all.append(reinterpret_cast<const char*>(&l), sizeof l);
      }
    }
  } else {
    CollectFieldValues(review, ClassifyField(test.field), &values);
    for (std::string_view v : values.Values()) {
      if (share) {
        keys->push_back(hash(v.data(), v.size()));
      } else {
        const uint64_t size = v.size();
        all.append(reinterpret_cast<const char*>(&size), sizeof size).append(v);
      }
    }
  }
  if (!share) {
    keys->push_back(hash(all.data(), all.size()));  // the empty set too has its key
    return;
  }
  std::ranges::sort(*keys);
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
}

// Where a key's search starts among a power of two of slots: the keys are
// mostly hashes already, the product spreads the others.
size_t HomeSlot(uint64_t key, size_t slots) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - std::countr_zero(slots)));
}
constexpr size_t kFewestSlots = 16;
// Targets per piece of the key work spread over the processors.
constexpr size_t kTargetsPerChunk = 2048;

bool ShareKey(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

}  // namespace

bool HasNoEffect(const rules::Program& program) {
  const rules::Node* root = program.Root();
  return !root || IsQuiet(*root);
}

PairIndex::Condition PairIndex::UsableTests(const rules::Program& program) {
  const rules::Node* root = program.Root();
  return root ? ConditionOf(*root) : Condition{};
}

void PairIndex::Table::Prefetch(uint64_t key) const {
  if (!slots.empty()) __builtin_prefetch(&slots[HomeSlot(key, slots.size())]);
}

std::span<const uint32_t> PairIndex::Table::TargetsOf(uint64_t key) const {
  if (slots.empty()) return {};
  const size_t mask = slots.size() - 1;
  for (size_t i = HomeSlot(key, slots.size());; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    if (slot.count == 0) return {};
    if (slot.key == key) return {targets.data() + slot.begin, slot.count};
  }
}

void PairIndex::PlaceTargets(size_t targets, Table* table) {
  using Slot = Table::Slot;
  const std::vector<uint64_t>& keys = table->keys;
  // The distinct keys are numbered as they first appear; while counting, a
  // used slot holds its key's number in `begin`.
  std::vector<Slot> slots(kFewestSlots);
  std::vector<uint32_t> count;                // per distinct key
  std::vector<uint32_t> number(keys.size());  // per key of a target
  auto find = [](std::vector<Slot>& in, uint64_t key) -> Slot& {
    const size_t mask = in.size() - 1;
    for (size_t i = HomeSlot(key, in.size());; i = (i + 1) & mask) {
      if (in[i].count == 0 || in[i].key == key) return in[i];
    }
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    Slot* slot = &find(slots, keys[i]);
    if (slot->count == 0) {
      if (2 * (count.size() + 1) > slots.size()) {
        std::vector<Slot> more(2 * slots.size());
        for (const Slot& s : slots)
          if (s.count != 0) find(more, s.key) = s;
        slots = std::move(more);
        slot = &find(slots, keys[i]);
      }
      *slot = {.key = keys[i], .begin = static_cast<uint32_t>(count.size()), .count = 1};
      count.push_back(0);
    }
    number[i] = slot->begin;
    ++count[slot->begin];
  }
  std::vector<uint32_t> begin(count.size());
  uint32_t at = 0;
  for (size_t d = 0; d < count.size(); ++d) {
    begin[d] = at;
    at += count[d];
  }
  // Targets in ascending order, so that every run is ascending.
  std::vector<uint32_t> next = begin;
  table->targets.resize(keys.size());
  for (size_t j = 0; j < targets; ++j) {
    for (uint32_t i = table->key_begin[j]; i < table->key_begin[j + 1]; ++i)
      table->targets[next[number[i]]++] = static_cast<uint32_t>(j);
  }
  table->cost = 0;
  for (Slot& slot : slots) {
    if (slot.count == 0) continue;
    const uint32_t d = slot.begin;
    slot.begin = begin[d];
    slot.count = count[d];
    // Every source holds a target filter's key.
    const uint64_t sources = table->test.kind == Kind::kTargetPasses ? targets : count[d];
    table->cost += sources * count[d];
  }
  table->slots = std::move(slots);
}

bool PairIndex::Build(std::span<proto::Review* const> targets, std::span<Table> tables,
                      std::span<const Test> source_filters, std::vector<uint64_t>* passing) {
  const size_t n = targets.size();
  const size_t chunks = (n + kTargetsPerChunk - 1) / kTargetsPerChunk;
  const size_t workers = ProcessorCount();
  // First the keys of every chunk of targets under every table, and the
  // filters' counts per chunk; the offsets of a chunk's targets start at 0.
  std::vector<std::vector<uint64_t>> chunk_keys(tables.size() * chunks);
  std::vector<uint64_t> chunk_passing(source_filters.size() * chunks);
  for (Table& table : tables) table.key_begin.assign(n + 1, 0);
  auto chunk_of = [&](size_t c) {
    return std::pair(c * kTargetsPerChunk, std::min(n, (c + 1) * kTargetsPerChunk));
  };
  // A target at a time under every table: its review is read into the
  // cache once.
  ParallelFor(chunks, workers, 1, [&](size_t c) {
    const auto [first, last] = chunk_of(c);
    thread_local std::vector<uint64_t> keys;
    for (size_t j = first; j < last; ++j) {
      for (size_t t = 0; t < tables.size(); ++t) {
        Table& table = tables[t];
        std::vector<uint64_t>& out = chunk_keys[t * chunks + c];
        KeysOf(*targets[j], table.test, table.target_re, Side::kTarget, &keys);
        out.insert(out.end(), keys.begin(), keys.end());
        table.key_begin[j + 1] = static_cast<uint32_t>(out.size());
      }
      for (size_t f = 0; f < source_filters.size(); ++f)
        chunk_passing[f * chunks + c] += Passes(source_filters[f], *targets[j]);
    }
  });
  if (passing) {
    passing->assign(source_filters.size(), 0);
    for (size_t k = 0; k < chunk_passing.size(); ++k) (*passing)[k / chunks] += chunk_passing[k];
  }
  // Then each chunk's keys in their place.
  std::vector<uint64_t> chunk_start(tables.size() * chunks);
  for (size_t t = 0; t < tables.size(); ++t) {
    uint64_t total = 0;
    for (size_t c = 0; c < chunks; ++c) {
      chunk_start[t * chunks + c] = total;
      total += chunk_keys[t * chunks + c].size();
    }
    if (total > UINT32_MAX) return false;
    tables[t].keys.resize(total);
  }
  ParallelFor(tables.size() * chunks, workers, 1, [&](size_t k) {
    Table& table = tables[k / chunks];
    const auto [first, last] = chunk_of(k % chunks);
    const auto start = static_cast<uint32_t>(chunk_start[k]);
    std::ranges::copy(chunk_keys[k], table.keys.begin() + start);
    for (size_t j = first + 1; j <= last; ++j) table.key_begin[j] += start;
    chunk_keys[k] = {};
  });
  // Then the targets by key, a table at a time.
  ParallelFor(tables.size(), std::min<size_t>(tables.size(), workers), 1,
              [&](size_t t) { PlaceTargets(n, &tables[t]); });
  return true;
}

std::optional<PairIndex> PairIndex::ForRules(std::span<const rules::Program> programs,
                                             std::span<proto::Review* const> targets) {
  if (programs.empty() || targets.size() > UINT32_MAX) return std::nullopt;
  PairIndex index;
  index.regexes_ = std::make_shared<RegexCache>();
  // One table per distinct test, one entry per distinct source filter,
  // however many rules offer it.
  std::map<std::string, size_t> built, filters;
  std::vector<Test> tests;
  std::vector<Alternative> alternatives;  // tables as indexes into tests
  index.targets_ = targets.size();
  for (const rules::Program& p : programs) {
    // An empty rule yields nothing and does nothing: it needs no pairs.
    if (!p.Root()) continue;
    Condition condition = UsableTests(p);
    if (condition.empty()) return std::nullopt;
    for (std::vector<Test>& alternative_tests : condition) {
      Alternative& alternative = alternatives.emplace_back();
      for (Test& t : alternative_tests) {
        const bool source_filter = t.kind == Kind::kSourcePasses;
        auto [it, fresh] =
            (source_filter ? filters : built)
                .try_emplace(Identity(t),
                             source_filter ? index.source_filters_.size() : tests.size());
        std::vector<size_t>& in = source_filter ? alternative.source_filters : alternative.tables;
        if (fresh) (source_filter ? index.source_filters_ : tests).push_back(std::move(t));
        if (std::ranges::find(in, it->second) == in.end()) in.push_back(it->second);
      }
    }
  }
  index.tables_.resize(tests.size());
  for (size_t t = 0; t < tests.size(); ++t) {
    Table& table = index.tables_[t];
    table.test = std::move(tests[t]);
    if (HasExpressions(table.test.kind)) {
      // They compile: the call only reads the pair.
      std::vector<Error> errors;
      table.source_re = index.regexes_->Get(table.test.source_expression, &errors);
      table.target_re = index.regexes_->Get(table.test.target_expression, &errors);
      assert(table.source_re && table.target_re);
    }
  }
  // How many targets would pass each source filter were they sources.
  std::vector<uint64_t> passing;
  if (!Build(targets, index.tables_, index.source_filters_, &passing)) return std::nullopt;
  for (Alternative& alternative : alternatives) {
    std::vector<size_t>& tables = alternative.tables;
    std::ranges::sort(tables, [&](size_t a, size_t b) {
      return std::pair(index.tables_[a].cost, a) < std::pair(index.tables_[b].cost, b);
    });
    // Filters alone let through every target passing them: usable when that
    // is expected to be few per source.
    if (!targets.empty() && std::ranges::all_of(tables, [&](size_t t) {
          return IsFilter(index.tables_[t].test.kind);
        })) {
      uint64_t through = targets.size();
      for (size_t t : tables)
        through = std::min<uint64_t>(through, index.tables_[t].cost / targets.size());
      for (size_t f : alternative.source_filters) through = std::min(through, passing[f]);
      if (through > kFilteredTargetsAtMost ||
          through > std::max<uint64_t>(kFilteredTargetsFew, targets.size() / kFilteredShare)) {
        return std::nullopt;
      }
    }
    if (!tables.empty()) {
      // Any one test is enough for the index to be right; more only narrow
      // the candidates. A few selective ones do that; a test that lets
      // nearly every pair through (one tool, one language) only costs
      // lookups.
      const uint64_t best = index.tables_[tables[0]].cost;
      size_t keep = 1;
      while (keep < tables.size() && keep < kTestsPerAlternative &&
             index.tables_[tables[keep]].cost / kWorseThanBest <= best) {
        ++keep;
      }
      tables.resize(keep);
    }
    std::ranges::sort(alternative.source_filters);
    // The same tests again (another rule's, another alternative's) add no
    // candidates.
    if (std::ranges::find(index.alternatives_, alternative) == index.alternatives_.end()) {
      index.alternatives_.push_back(std::move(alternative));
    }
  }
  // Tables no rule kept are dropped, the rules' references renumbered.
  std::vector<size_t> renumbered(index.tables_.size(), SIZE_MAX);
  std::vector<Table> kept;
  for (auto& alternative : index.alternatives_) {
    for (size_t& t : alternative.tables) {
      if (renumbered[t] == SIZE_MAX) {
        renumbered[t] = kept.size();
        kept.push_back(std::move(index.tables_[t]));
      }
      t = renumbered[t];
    }
  }
  index.tables_ = std::move(kept);
  return index;
}

PairIndex PairIndex::ForInvariants(std::span<proto::Review* const> targets) {
  PairIndex index;
  index.tables_.emplace_back();
  // One key per target: the offsets reach.
  [[maybe_unused]] const bool built = Build(targets, index.tables_, {}, nullptr);
  assert(built);
  index.alternatives_.push_back({.tables = {0}});
  index.targets_ = targets.size();
  return index;
}

bool PairIndex::OpenAlternatives(const proto::Review& source, std::vector<int8_t>* passes,
                                 std::vector<size_t>* open) const {
  passes->assign(source_filters_.size(), -1);  // -1: not decided yet
  auto source_passes = [&](size_t f) {
    if ((*passes)[f] < 0) (*passes)[f] = Passes(source_filters_[f], source);
    return (*passes)[f] == 1;
  };
  open->clear();
  for (size_t i = 0; i < alternatives_.size(); ++i) {
    const Alternative& a = alternatives_[i];
    if (!std::ranges::all_of(a.source_filters, source_passes)) continue;
    if (a.tables.empty()) return true;
    open->push_back(i);
  }
  return false;
}

void PairIndex::KeysOfSource(const proto::Review& source, SourceKeys* keys) const {
  if (keys->source == &source) return;
  keys->source = &source;
  keys->every_target = OpenAlternatives(source, &keys->passes, &keys->open);
  if (keys->every_target) return;
  keys->keys.resize(tables_.size());
  // Only the tables an open alternative tests are read.
  for (auto& k : keys->keys) k.clear();
  for (size_t i : keys->open) {
    for (size_t t : alternatives_[i].tables) {
      if (keys->keys[t].empty()) {
        KeysOf(source, tables_[t].test, tables_[t].source_re, Side::kSource, &keys->keys[t]);
      }
    }
  }
}

bool PairIndex::MayPair(const SourceKeys& source, uint32_t j) const {
  if (source.every_target) return true;
  // An alternative's tables come the most selective first: most pairs fail
  // at its first.
  return std::ranges::any_of(source.open, [&](size_t i) {
    return std::ranges::all_of(alternatives_[i].tables, [&](size_t t) {
      return ShareKey(source.keys[t], tables_[t].KeysOfTarget(j));
    });
  });
}

void PairIndex::Candidates(const proto::Review& source, std::vector<uint32_t>* out) const {
  Candidates(source, out, &marks_);
}

void PairIndex::LookUp(const proto::Review& source, Marks* marks) const {
  std::vector<Marks::Lookup>& lookups = marks->lookups;
  lookups.resize(tables_.size());
  for (Marks::Lookup& l : lookups) l.wanted = false;
  for (size_t i : marks->open)
    for (size_t t : alternatives_[i].tables) lookups[t].wanted = true;
  // Every key's slot is asked for before any is read, so that the misses
  // overlap.
  for (size_t t = 0; t < tables_.size(); ++t) {
    Marks::Lookup& l = lookups[t];
    if (!l.wanted) continue;
    KeysOf(source, tables_[t].test, tables_[t].source_re, Side::kSource, &l.keys);
    for (uint64_t k : l.keys) tables_[t].Prefetch(k);
  }
  for (size_t t = 0; t < tables_.size(); ++t) {
    Marks::Lookup& l = lookups[t];
    if (!l.wanted) continue;
    l.runs.clear();
    l.through = 0;
    for (uint64_t k : l.keys) {
      const std::span<const uint32_t> run = tables_[t].TargetsOf(k);
      if (run.empty()) continue;
      __builtin_prefetch(run.data());
      l.runs.push_back(run);
      l.through += run.size();
    }
  }
}

namespace {

// Calls f on every target of the lookup's runs.
template <typename F>
void EachTarget(const PairIndex::Marks::Lookup& l, const F& f) {
  for (std::span<const uint32_t> run : l.runs)
    for (uint32_t j : run) f(j);
}

// Makes room for the two stamps an alternative may take: stamps of earlier
// calls would pass for new ones.
void MakeRoom(PairIndex::Marks* marks) {
  if (marks->epoch > UINT32_MAX - 2) {
    std::ranges::fill(marks->mark, 0);
    marks->epoch = 0;
  }
}

}  // namespace

std::span<const uint32_t> PairIndex::Fewest(const Alternative& a, Marks* marks,
                                            size_t* checked) const {
  std::vector<uint32_t>& mark = marks->mark;
  std::vector<uint32_t>& left = marks->left;
  std::vector<std::pair<size_t, size_t>>& order = marks->order;
  const std::vector<Marks::Lookup>& lookups = marks->lookups;
  // A run is ascending and holds each target once: one run is used as it
  // is, two are merged; several are joined by marking.
  order.clear();
  for (size_t t : a.tables) order.emplace_back(lookups[t].through, t);
  std::ranges::sort(order);
  *checked = order.size();
  if (order[0].first == 0) return {};
  const Marks::Lookup& fewest = lookups[order[0].second];
  left.clear();
  *checked = 1;
  // A far larger second list costs more to walk than checking each target.
  if (order.size() > 1 && order[1].first <= 8 * order[0].first) {
    const Marks::Lookup& next = lookups[order[1].second];
    if (fewest.runs.size() == 1 && next.runs.size() == 1) {
      std::ranges::set_intersection(fewest.runs[0], next.runs[0], std::back_inserter(left));
    } else {
      MakeRoom(marks);
      const uint32_t first = ++marks->epoch;
      EachTarget(fewest, [&](uint32_t j) { mark[j] = first; });
      const uint32_t second = ++marks->epoch;
      EachTarget(next, [&](uint32_t j) {
        if (mark[j] == first) {
          mark[j] = second;
          left.push_back(j);
        }
      });
    }
    *checked = 2;
    return left;
  }
  if (fewest.runs.size() == 1) return fewest.runs[0];
  MakeRoom(marks);
  const uint32_t first = ++marks->epoch;
  EachTarget(fewest, [&](uint32_t j) {
    if (mark[j] != first) {
      mark[j] = first;
      left.push_back(j);
    }
  });
  return left;
}

void PairIndex::CheckRest(std::span<const uint32_t> found,
                          std::span<const std::pair<size_t, size_t>> rest, const Marks& marks,
                          std::vector<uint32_t>* out) const {
  if (rest.empty()) {
    out->insert(out->end(), found.begin(), found.end());
    return;
  }
  // The other tests' keys of the targets found, asked for together.
  for (const auto& [through, t] : rest) {
    for (uint32_t j : found) __builtin_prefetch(&tables_[t].key_begin[j]);
  }
  for (const auto& [through, t] : rest) {
    const Table& table = tables_[t];
    for (uint32_t j : found) __builtin_prefetch(table.keys.data() + table.key_begin[j]);
  }
  for (uint32_t j : found) {
    bool pass = true;
    for (size_t r = 0; r < rest.size() && pass; ++r) {
      const size_t t = rest[r].second;
      pass = ShareKey(marks.lookups[t].keys, tables_[t].KeysOfTarget(j));
    }
    if (pass) out->push_back(j);
  }
}

void PairIndex::Candidates(const proto::Review& source, std::vector<uint32_t>* out,
                           Marks* marks) const {
  out->clear();
  if (marks->mark.size() != targets_) {
    marks->mark.assign(targets_, 0);
    marks->epoch = 0;
  }
  // The alternatives the source passes the filters of.
  if (OpenAlternatives(source, &marks->passes, &marks->open)) {
    // Every target: no other alternative adds one.
    out->resize(targets_);
    std::iota(out->begin(), out->end(), uint32_t{0});
    return;
  }
  LookUp(source, marks);
  for (size_t i : marks->open) {
    // The two tests that let the fewest targets through for this source are
    // intersected; the alternative's other tests check the few left.
    size_t checked = 0;
    const std::span<const uint32_t> found = Fewest(alternatives_[i], marks, &checked);
    CheckRest(found, std::span(marks->order).subspan(checked), *marks, out);
  }
  // One alternative's candidates are often ascending already.
  if (!std::ranges::is_sorted(*out)) std::ranges::sort(*out);
  out->erase(std::unique(out->begin(), out->end()), out->end());
}

}  // namespace rv::engine
