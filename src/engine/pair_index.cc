#include "engine/pair_index.h"

#include <xxhash.h>

#include <algorithm>
#include <map>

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
    case PureWhen::kKnownPatterns:
      return a.size() >= 2 && a.size() <= 3 &&
             std::all_of(a.begin() + 1, a.end(), [](const auto& p) { return GoodPattern(*p); });
    case PureWhen::kKnownExpressions:
      return !a.empty() && a.size() <= 2 &&
             std::all_of(a.begin(), a.end(), [](const auto& p) { return GoodPattern(*p); });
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

// The tests a call offers.
void TestsOf(const rules::Node& node, std::vector<PairIndex::Test>* out) {
  if (node.kind != rules::NodeKind::kCall) return;
  const std::optional<FunctionId> id = FunctionOf(node);
  if (!id) return;
  const PairTest test = FunctionPairTest(*id);
  switch (test) {
    case PairTest::kNone: return;
    case PairTest::kInvariant: out->push_back({test, ""}); return;
    case PairTest::kShareValues:
    case PairTest::kEqualValues:
      // Every named field must pass, so each field known when compiled is a
      // test of its own.
      for (const auto& arg : node.args)
        if (ConstantText(*arg)) out->push_back({test, arg->value.s});
      return;
  }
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

// The keys of a review under a test: a pair passes the test only when the
// two reviews have a key in common. Sorted, each once. Called for every
// review, so it hashes the values where they are.
void KeysOf(const proto::Review& review, const PairIndex::Test& test, std::vector<uint64_t>* keys) {
  keys->clear();
  auto hash = [](const void* data, size_t size) { return XXH64(data, size, 0); };
  if (test.kind == Kind::kInvariant) {
    keys->push_back(hash(review.invariant().data(), review.invariant().size()));
    return;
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
    thread_local FieldValueList list;
    CollectFieldValues(review, ClassifyField(test.field), &list);
    for (std::string_view v : list.Values()) {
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

bool ShareKey(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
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

PairIndex::Table PairIndex::Build(const Test& test, std::span<proto::Review* const> targets) {
  Table table{test, {}, {}, 0};
  table.keys_of_target.resize(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    std::vector<uint64_t>& keys = table.keys_of_target[i];
    KeysOf(*targets[i], test, &keys);
    for (uint64_t k : keys) table.targets_by_key[k].push_back(static_cast<uint32_t>(i));
  }
  for (const auto& [key, list] : table.targets_by_key) {
    table.cost += static_cast<uint64_t>(list.size()) * list.size();
  }
  return table;
}

std::optional<PairIndex> PairIndex::ForRules(std::span<const rules::Program> programs,
                                             std::span<proto::Review* const> targets) {
  if (programs.empty() || targets.size() > UINT32_MAX) return std::nullopt;
  PairIndex index;
  // One table per distinct test, however many rules offer it.
  std::map<std::pair<Kind, std::string>, size_t> built;
  std::vector<Test> tests;
  std::vector<std::vector<size_t>> alternatives;  // indexes into tests
  index.targets_ = targets.size();
  for (const rules::Program& p : programs) {
    // An empty rule yields nothing and does nothing: it needs no pairs.
    if (!p.Root()) continue;
    const Condition condition = UsableTests(p);
    if (condition.empty()) return std::nullopt;
    for (const std::vector<Test>& alternative_tests : condition) {
      std::vector<size_t>& alternative = alternatives.emplace_back();
      for (const Test& t : alternative_tests) {
        auto [it, fresh] = built.try_emplace({t.kind, t.field}, tests.size());
        if (fresh) tests.push_back(t);
        if (std::ranges::find(alternative, it->second) == alternative.end()) {
          alternative.push_back(it->second);
        }
      }
    }
  }
  // The tables are independent: each reads the targets only.
  index.tables_.resize(tests.size());
  ParallelFor(tests.size(), std::min<size_t>(tests.size(), ProcessorCount()), 1,
              [&](size_t t) { index.tables_[t] = Build(tests[t], targets); });
  for (std::vector<size_t>& alternative : alternatives) {
    std::ranges::sort(alternative, [&](size_t a, size_t b) {
      return std::pair(index.tables_[a].cost, a) < std::pair(index.tables_[b].cost, b);
    });
    // Any one test is enough for the index to be right; more only narrow
    // the candidates. A few selective ones do that; a test that lets nearly
    // every pair through (one tool, one language) only costs lookups.
    const uint64_t best = index.tables_[alternative[0]].cost;
    size_t keep = 1;
    while (keep < alternative.size() && keep < kTestsPerAlternative &&
           index.tables_[alternative[keep]].cost / kWorseThanBest <= best) {
      ++keep;
    }
    alternative.resize(keep);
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
    for (size_t& t : alternative) {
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
  index.tables_.push_back(Build({Kind::kInvariant, ""}, targets));
  index.alternatives_.push_back({0});
  index.targets_ = targets.size();
  return index;
}

void PairIndex::Candidates(const proto::Review& source, std::vector<uint32_t>* out) const {
  Candidates(source, out, &marks_);
}

void PairIndex::Candidates(const proto::Review& source, std::vector<uint32_t>* out,
                           Marks* marks) const {
  out->clear();
  std::vector<uint32_t>& mark = marks->mark;
  uint32_t& epoch = marks->epoch;
  if (mark.size() != targets_) {
    mark.assign(targets_, 0);
    epoch = 0;
  }
  // Per test, looked up once per source: its keys, the buckets they find
  // and how many targets those hold.
  struct Lookup {
    bool done = false;
    std::vector<uint64_t> keys;
    std::vector<const std::vector<uint32_t>*> buckets;
    size_t through = 0;
  };
  // Reused from call to call: a source's lookups allocate nothing once warm.
  thread_local std::vector<Lookup> lookups;
  lookups.resize(tables_.size());
  for (Lookup& l : lookups) {
    l.done = false;
    l.keys.clear();
    l.buckets.clear();
    l.through = 0;
  }
  auto lookup = [&](size_t t) -> const Lookup& {
    Lookup& l = lookups[t];
    if (!l.done) {
      l.done = true;
      KeysOf(source, tables_[t].test, &l.keys);
      for (uint64_t k : l.keys) {
        auto it = tables_[t].targets_by_key.find(k);
        if (it == tables_[t].targets_by_key.end()) continue;
        l.buckets.push_back(&it->second);
        l.through += it->second.size();
      }
    }
    return l;
  };
  auto keys = [&](size_t t) -> const std::vector<uint64_t>& { return lookup(t).keys; };
  auto buckets = [&](size_t t, auto&& each) {
    for (const std::vector<uint32_t>* b : lookup(t).buckets)
      for (uint32_t j : *b) each(j);
  };
  auto through_count = [&](size_t t) { return lookup(t).through; };
  thread_local std::vector<uint32_t> left;
  thread_local std::vector<std::pair<size_t, size_t>> order;  // (targets let through, table)
  for (const std::vector<size_t>& alternative : alternatives_) {
    // The two tests that let the fewest targets through for this source are
    // intersected (by marking); the alternative's other tests check the few
    // left.
    order.clear();
    for (size_t t : alternative) order.emplace_back(through_count(t), t);
    std::ranges::sort(order);
    if (order[0].first == 0) continue;
    left.clear();
    if (epoch > UINT32_MAX - 2) {
      // Stamps of earlier calls would pass for new ones.
      std::ranges::fill(mark, 0);
      epoch = 0;
    }
    const uint32_t first = ++epoch;
    size_t checked_from = 1;
    // A far larger second list costs more to walk than checking each target.
    if (order.size() > 1 && order[1].first <= 8 * order[0].first) {
      buckets(order[0].second, [&](uint32_t j) { mark[j] = first; });
      const uint32_t second = ++epoch;
      buckets(order[1].second, [&](uint32_t j) {
        if (mark[j] == first) {
          mark[j] = second;
          left.push_back(j);
        }
      });
      checked_from = 2;
    } else {
      buckets(order[0].second, [&](uint32_t j) {
        if (mark[j] != first) {
          mark[j] = first;
          left.push_back(j);
        }
      });
    }
    for (uint32_t j : left) {
      bool pass = true;
      for (size_t r = checked_from; r < order.size() && pass; ++r) {
        const size_t t = order[r].second;
        pass = ShareKey(keys(t), tables_[t].keys_of_target[j]);
      }
      if (pass) out->push_back(j);
    }
  }
  std::ranges::sort(*out);
  out->erase(std::unique(out->begin(), out->end()), out->end());
}

}  // namespace rv::engine
