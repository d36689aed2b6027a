// Which (source, target) pairs a list of rules can apply to, found without
// evaluating every pair.
//
// A condition of a rule expression is one every pair meets on which
// evaluating the expression yields true or has any effect (changes markup,
// records an error). Off the pairs meeting a condition of every rule, every
// rule yields false and does nothing, so only the pairs meeting one need
// evaluating. Conditions are `||`s of alternatives, each an `&&` of tests on
// invariants (`match_inv()`) or location fields (`match_loc(...)`,
// `match_loc_strict(...)`, one test per field known when compiled); the
// pairs meeting one are the union, over its alternatives, of the pairs
// passing every test of the alternative. They are found, bottom up, thus:
// - A call that only reads the pair and offers tests has them as its one
//   alternative: when one fails the call yields false, and it has no effect.
// - `a1 && ... && an` stops at the first operand that is not true. When
//   a1..a(k-1) only read the pair, a condition of ak is one of the whole: a
//   pair failing it gets false, without effect, from ak or an operand before.
//   The conditions of several such operands together are one as well (a pair
//   failing any of them fails the whole), so alternatives multiply out.
// - `d1 || ... || dn` yields true, or acts, only through an operand that
//   does; when every operand has a condition, the `||` of them is one: a
//   pair meeting none gets false from every operand, without effect. An
//   operand without a condition leaves the `||` without one.
// - Nothing else (`!`, comparisons, constants) offers a condition: `!` over
//   a test yields true exactly where the test fails.
// Dropping a condition of an `&&` operand, or a test of an alternative, only
// lets more pairs through to evaluation, which decides; so a few selective
// tests are kept. Invariants and locations are never changed by rules or
// callbacks, so the index holds for the whole run while markup changes.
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
  // test of one alternative of its condition. Not safe to call from two
  // threads at once.
  void Candidates(const proto::Review& source, std::vector<uint32_t>* out) const;
  // Working storage of Candidates: a stamp per target, so that intersecting
  // two tests needs no sorting. Any Marks will do (it is sized on use).
  struct Marks {
    std::vector<uint32_t> mark;
    uint32_t epoch = 0;
  };
  // The same with the caller's storage: safe from several threads at once,
  // each with its own Marks.
  void Candidates(const proto::Review& source, std::vector<uint32_t>* out, Marks* marks) const;

  // What one rule's test compares: the test a call of the rule offers
  // (never PairTest::kNone), for the value kinds on one field.
  struct Test {
    using Kind = PairTest;
    Kind kind = Kind::kInvariant;
    std::string field;  // for the value kinds: a location field name or "line"
  };
  // A condition of one rule the index may use: alternatives, each a list of
  // tests that a pair must all pass to meet it; empty when the rule has
  // none. No alternative is empty.
  using Condition = std::vector<std::vector<Test>>;
  static Condition UsableTests(const rules::Program& program);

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
  // Per alternative of every rule's condition, its tests (indexes into
  // tables_), the most selective first; each list once.
  std::vector<std::vector<size_t>> alternatives_;
  size_t targets_ = 0;
  mutable Marks marks_;  // of the single-threaded Candidates
};

// Whether running the program, on any pair, records no error and changes no
// review: every call in it is quiet for its arguments (FunctionQuietWhen).
// Such rules may run on several pairs at once, each thread with its own
// context.
bool HasNoEffect(const rules::Program& program);

}  // namespace rv::engine
