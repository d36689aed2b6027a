// Which (source, target) pairs a list of rules can apply to, found without
// evaluating every pair.
//
// A condition of a rule expression is one every pair meets on which
// evaluating the expression yields true or has any effect (changes markup,
// records an error). Off the pairs meeting a condition of every rule, every
// rule yields false and does nothing, so only the pairs meeting one need
// evaluating. Conditions are `||`s of alternatives, each an `&&` of tests;
// the pairs meeting one are the union, over its alternatives, of the pairs
// passing every test of the alternative. A test is one of:
// - a keyed test: a pair passes it only when a key of the source under it
//   equals a key of the target (keys are derived from each review alone):
//   invariants (`match_inv()`); the values of a location field known when
//   compiled (`match_loc(...)`, `match_loc_strict(...)`, one test per
//   field); and the values the cutting and stripping functions compare,
//   each review's with its own side's expression (`match_suffix_re(f, ...)`,
//   `match_prefix_re(f, ...)` with the field and expressions known when
//   compiled, `same_go_path()`, `match_go_path(...)` with its expressions
//   known). Each of these yields true exactly when the two reviews' derived
//   values (environments.h) share one, which the index takes as their keys;
//   so every such function offers a test, and none is left out for
//   comparing otherwise than by equality. A call whose field or expression
//   is computed when the rule runs offers none.
// - a filter: a call reading one side only, decided once per review:
//   `match_source(...)`, `match_source_re`, `_range`, `_id`, `_inv` and the
//   `match_target_*` ones, every argument known when compiled. What they
//   read (id, invariant, locations) no rule or callback changes. A source
//   failing a source filter of an alternative meets none of it; a target
//   failing a target filter is left out of that alternative. An alternative
//   of filters alone lets through every target passing its target filters
//   for the sources passing its source filters; it is only taken when it
//   is expected to let few through (see ForRules), as the walk holds the
//   candidates of many sources at once.
// Conditions are found, bottom up, thus:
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
// tests are kept. Invariants, locations and ids are never changed by rules
// or callbacks, so the index holds for the whole run while markup changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/environments.h"
#include "engine/regex_cache.h"
#include "proto/exchange_pub.pb.h"
#include "rules/program.h"
#include "rules/value.h"

namespace rv::engine {

class PairIndex {
 public:
  // An index over the targets, or nothing when some rule has no usable test
  // (then every pair must be evaluated). An alternative of filters alone is
  // usable when, were the sources like the targets, it would let through
  // few targets per source: at most a sixteenth of them or a few dozen, and
  // never more than a few thousand.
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
    // The rest is a call's scratch, kept so that a warm Marks allocates
    // nothing.
    struct Lookup {
      bool wanted = false;
      std::vector<uint64_t> keys;
      std::vector<std::span<const uint32_t>> runs;
      size_t through = 0;
    };
    std::vector<Lookup> lookups;  // per table
    std::vector<int8_t> passes;   // per source filter
    std::vector<size_t> open;     // alternatives
    std::vector<uint32_t> left;
    std::vector<std::pair<size_t, size_t>> order;
  };
  // The same with the caller's storage: safe from several threads at once,
  // each with its own Marks.
  void Candidates(const proto::Review& source, std::vector<uint32_t>* out, Marks* marks) const;

  // The source's side of the check of one pair at a time, for walks that
  // meet their pairs in an order of their own rather than a source's
  // candidates at once: the alternatives the source passes the filters of
  // and its keys under the tables they test, found once for as many targets
  // as the walk pairs it with.
  struct SourceKeys {
    const proto::Review* source = nullptr;    // whose keys these are
    bool every_target = false;                // an open alternative tests nothing
    std::vector<size_t> open;                 // alternatives
    std::vector<std::vector<uint64_t>> keys;  // per table, sorted (of open alternatives)
    std::vector<int8_t> passes;               // scratch: per source filter
  };
  // Takes the source's keys into *keys, unless they are that source's
  // already (invariants, locations and ids never change). Safe from several
  // threads at once, each with its own SourceKeys.
  void KeysOfSource(const proto::Review& source, SourceKeys* keys) const;
  // Whether target j may pair with the source the keys are of: exactly when
  // Candidates of that source holds j.
  bool MayPair(const SourceKeys& source, uint32_t j) const;

  // What one rule's test compares: the test a call of the rule offers
  // (never PairTest::kNone).
  struct Test {
    using Kind = PairTest;
    Kind kind = Kind::kInvariant;
    // The value kinds: a location field name or "line"; the cut kinds: the
    // field argument.
    std::string field;
    // The cut and stripped-cut kinds: the expression for the source's
    // values, then the one for the target's.
    std::string source_expression, target_expression;
    // The filter kinds: the function and its arguments.
    FunctionId function = FunctionId::kAny;
    std::vector<rules::Value> args;
  };
  // A condition of one rule the index may use: alternatives, each a list of
  // tests that a pair must all pass to meet it; empty when the rule has
  // none. No alternative is empty.
  using Condition = std::vector<std::vector<Test>>;
  static Condition UsableTests(const rules::Program& program);

 private:
  // One test over the targets. Keys are hashes of the compared values: a
  // collision only lets a pair through to evaluation, which decides.
  // A target filter is a table too: its one key held by the targets
  // passing it, and by every source. Flat arrays, so that a source's lookups
  // and the checks of its candidates touch few cache lines and nothing is
  // allocated per key or per target.
  struct Table {
    Test test;
    // The compiled expressions of the cut kinds, for the source and the
    // target (owned by regexes_).
    const RE2* source_re = nullptr;
    const RE2* target_re = nullptr;
    // The keys of target j, sorted and each once, are
    // keys[key_begin[j]] up to keys[key_begin[j + 1]].
    std::vector<uint32_t> key_begin;
    std::vector<uint64_t> keys;
    // The targets holding a key: one ascending run per distinct key,
    // found through `slots`.
    std::vector<uint32_t> targets;
    // Open addressing with linear probing over the distinct keys: a power
    // of two of slots, at most half of them used; an unused one has count 0.
    struct Slot {
      uint64_t key = 0;
      uint32_t begin = 0;  // into targets
      uint32_t count = 0;
    };
    std::vector<Slot> slots;
    uint64_t cost = 0;  // pairs it lets through if sources were like the targets

    // The targets holding the key, ascending.
    std::span<const uint32_t> TargetsOf(uint64_t key) const;
    // Starts loading where TargetsOf(key) looks first.
    void Prefetch(uint64_t key) const;
    std::span<const uint64_t> KeysOfTarget(uint32_t j) const {
      return {keys.data() + key_begin[j], keys.data() + key_begin[j + 1]};
    }
  };
  // Fills the tables, and counts the targets passing each source filter,
  // spread over the processors. False when a table would hold more keys
  // than its 32-bit offsets reach.
  static bool Build(std::span<proto::Review* const> targets, std::span<Table> tables,
                    std::span<const Test> source_filters, std::vector<uint64_t>* passing);
  // The targets by key and the table's cost, from the keys of the targets.
  static void PlaceTargets(size_t targets, Table* table);
  // The alternatives whose source filters the source passes, in order, into
  // *open; true (and *open left unfinished) at the first of them that tests
  // no table: every target may then pair. passes is scratch.
  bool OpenAlternatives(const proto::Review& source, std::vector<int8_t>* passes,
                        std::vector<size_t>* open) const;

  std::vector<Table> tables_;  // one per distinct test
  // The source filters, each once.
  std::vector<Test> source_filters_;
  // Per alternative of every rule's condition, its tests: the tables, the
  // most selective first (none: every target), and the source filters; each
  // alternative once.
  struct Alternative {
    std::vector<size_t> tables;
    std::vector<size_t> source_filters;
    friend bool operator==(const Alternative&, const Alternative&) = default;
  };
  std::vector<Alternative> alternatives_;
  // The steps of Candidates, over marks->open (the alternatives the source
  // passes the filters of). Per table those test, once per source: the
  // source's keys, the runs of targets they find and how many targets those
  // hold (marks->lookups).
  void LookUp(const proto::Review& source, Marks* marks) const;
  // The targets passing the tests of the alternative that let the fewest
  // through for the source: the two fewest intersected, unless the second
  // lets far more through, then the fewest alone. They are held by *marks
  // or the index, until the next call. marks->order is then the
  // alternative's (targets let through, table), ascending, of which the
  // first *checked are passed.
  std::span<const uint32_t> Fewest(const Alternative& a, Marks* marks, size_t* checked) const;
  // Appends to *out the targets found that pass the tests of rest's tables
  // too.
  void CheckRest(std::span<const uint32_t> found, std::span<const std::pair<size_t, size_t>> rest,
                 const Marks& marks, std::vector<uint32_t>* out) const;
  std::shared_ptr<RegexCache> regexes_;  // shared by copies: the tables point into it
  size_t targets_ = 0;
  mutable Marks marks_;  // of the single-threaded Candidates
};

// Whether running the program, on any pair, records no error and changes no
// review: every call in it is quiet for its arguments (FunctionQuietWhen).
// Such rules may run on several pairs at once, each thread with its own
// context.
bool HasNoEffect(const rules::Program& program);

}  // namespace rv::engine
