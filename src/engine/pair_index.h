// Which (source, target) pairs a list of rules can apply to, found without
// evaluating every pair.
//
// A rule of the form `a && b && ... && k && ...` in which every test before k
// is free of side effects and k compares invariants (`match_inv()`) or
// location fields (`match_loc(...)`, `match_loc_strict(...)`) yields false,
// and changes nothing, on every pair whose invariants or field values differ.
// When every rule has such a test, only the pairs that agree on at least one
// rule's test need evaluating; the others would give false for every rule.
// Invariants and locations are never changed by rules, so the index holds for
// the whole run while markup changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/environments.h"
#include "proto/exchange_pub.pb.h"
#include "rules/program.h"

namespace rv::engine {

class PairIndex {
 public:
  // An index over the targets, or nothing when some rule has no usable test
  // (then every pair must be evaluated).
  static std::optional<PairIndex> ForRules(std::span<const rules::Program> programs,
                                           std::span<proto::Review* const> targets);
  // An index pairing equal invariants only.
  static PairIndex ForInvariants(std::span<proto::Review* const> targets);

  // The indexes, ascending and each once, of the targets that may pair with
  // the source: for some rule, the target agrees with the source on every
  // test of that rule. Not safe to call from two threads at once.
  void Candidates(const proto::Review& source, std::vector<uint32_t>* out) const;

  // What one rule's test compares: the test a call of the rule offers
  // (never PairTest::kNone), for the value kinds on one field.
  struct Test {
    using Kind = PairTest;
    Kind kind = Kind::kInvariant;
    std::string field;  // for the value kinds: a location field name or "line"
  };
  // The tests of one rule the index may use (any of them is necessary for
  // the rule to yield true); empty when it has none.
  static std::vector<Test> UsableTests(const rules::Program& program);

 private:
  // One test over the targets. Keys are hashes of the compared values: a
  // collision only lets a pair through to evaluation, which decides.
  struct Table {
    Test test;
    std::unordered_map<uint64_t, std::vector<uint32_t>> targets_by_key;
    std::vector<std::vector<uint64_t>> keys_of_target;  // each sorted
    uint64_t cost = 0;  // pairs it lets through if sources were like the targets
  };
  static Table Build(const Test& test, std::span<proto::Review* const> targets);

  std::vector<Table> tables_;  // one per distinct test
  // Per rule, its tests (indexes into tables_), the most selective first.
  std::vector<std::vector<size_t>> rules_;
  // Scratch of Candidates: a stamp per target, so that intersecting two
  // tests needs no sorting.
  mutable std::vector<uint32_t> mark_;
  mutable uint32_t epoch_ = 0;
};

}  // namespace rv::engine
