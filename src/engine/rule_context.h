// The state the functions of the rule environments are bound to.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "engine/field_values.h"
#include "engine/regex_cache.h"
#include "proto/exchange_pub.pb.h"

namespace rv::engine {

// Owned by a matcher; every function of its environments reads the current
// pair through it and reports through it. Not thread-safe: one matcher runs
// on one thread, and each thread of a parallel walk has a context of its
// own. Must outlive the environments built over it and every rule compiled
// against them.
class RuleContext {
 public:
  explicit RuleContext(TrovirLogger logger = GlobalLogger()) : logger_(std::move(logger)) {}
  RuleContext(const RuleContext&) = delete;
  RuleContext& operator=(const RuleContext&) = delete;

  // The current pair. In the pair environment the first review is the source
  // and the second the target; in the single-review environment the first is
  // the working copy and the second is null. The functions read the reviews
  // themselves, and set_status_if changes the first in place.
  void SetPair(proto::Review* first, proto::Review* second) {
    if (first != first_) held_[0] = nullptr;
    if (second != second_) held_[1] = nullptr;
    first_ = first;
    second_ = second;
  }
  proto::Review* First() const { return first_; }
  proto::Review* Second() const { return second_; }

  // Errors the functions recorded ("invalid regexp ...", ...). They do not
  // stop the rule that recorded them; the matcher decides when they stop the
  // run.
  const std::vector<Error>& Errors() const { return errors_; }
  bool HasErrors() const { return !errors_.empty(); }
  void RecordError(Error error) { errors_.push_back(std::move(error)); }
  std::vector<Error> TakeErrors() { return std::exchange(errors_, {}); }

  // Where set_status_if reports the tuples it could not apply.
  const TrovirLogger& Logger() const { return logger_; }

  // The expression for a text through the cache; a failure is recorded.
  const RE2* Regex(std::string_view text) { return regexes_.Get(text, &errors_); }

  // The values derived from the review in a slot (0: first, 1: second; none
  // for an absent review): its field values for a field, its line values,
  // and, each sorted byte-wise, its StrippedFiles, its CutFieldValues for a
  // field and expression cut at one end, its StrippedCutFiles for an
  // expression. They derive from the review's invariant and locations alone,
  // which nothing changes during a run, so each is computed once while the
  // slot holds the review, or, once KeepValues was told the reviews recur,
  // once for every pair the review is in. What is returned stays valid until
  // the slot's review changes or ForgetValues. An expression is one of
  // Regex: the address names it while the context lives.
  const FieldValueList& FieldValuesOf(int slot, Field field) {
    Derived* d = HeldOf(slot);
    if (!d) return EmptyValues();
    const uint32_t bit = uint32_t{1} << static_cast<unsigned>(field);
    FieldValueList& list = d->values[static_cast<size_t>(field)];
    if (!(d->fields & bit)) {
      CollectFieldValues(*d->review, field, &list);
      d->fields |= bit;
    }
    return list;
  }
  std::span<const int64_t> LineValuesOf(int slot) {
    Derived* d = HeldOf(slot);
    if (!d) return {};
    if (!d->has_lines) {
      CollectLineValues(*d->review, &d->lines);
      d->has_lines = true;
    }
    return d->lines;
  }
  std::span<const std::string_view> StrippedFilesOf(int slot);
  std::span<const std::string_view> CutValuesOf(int slot, Field field, const RE2& re, CutAt at);
  std::span<const std::string_view> StrippedCutFilesOf(int slot, const RE2& re);

  // Drops the values kept: a run starts so, as the caller may have changed
  // the records since the last, and a review at an address seen before may
  // have other invariant or locations.
  void ForgetValues();

  // Tells the context that the coming pairs keep coming back to `recurring`
  // reviews (a walk that evaluates a range of targets with each source in
  // turn: the range and the sources). When they fit kHeldReviews, the values
  // of each review are kept by its address for every pair it is in, a
  // bounded number of reviews at a time (past it, all but the current
  // pair's are dropped and computed anew); otherwise, as before this is
  // called, only the current pair's are. Drops the values kept.
  void KeepValues(size_t recurring);
  static constexpr uint32_t kHeldReviews = 4096;

 private:
  // The values of one review, each computed when first asked for. Never
  // moved once made: the views point into it.
  struct Derived {
    // What every call reads first, together.
    const proto::Review* review = nullptr;
    uint32_t entry = 0;   // its place in entries_
    uint32_t fields = 0;  // a bit per Field computed
    bool has_lines = false;
    bool has_stripped = false;
    std::vector<std::string_view> stripped;
    std::vector<int64_t> lines;
    FieldValueList values[kFieldCount];
    std::string stripped_arena;
    // What a cut list cuts: the field's values at an end (CutFieldValues),
    // or the stripped files at the start (StrippedCutFiles, field kFile).
    enum class CutOf : uint8_t { kFieldValues, kStrippedFiles };
    struct Cut {
      const RE2* re = nullptr;
      Field field = Field::kNone;
      CutAt at = CutAt::kStart;
      CutOf of = CutOf::kFieldValues;
      FieldValueList values;
      std::string arena;
      std::vector<std::string_view> cut;
    };
    std::vector<std::unique_ptr<Cut>> cuts;
    size_t cut_count = 0;  // the cuts computed for this review; the rest is storage
    // Starts over for another review, keeping the storage.
    void Reset(const proto::Review* r) {
      review = r;
      fields = 0;
      has_lines = has_stripped = false;
      cut_count = 0;
    }
    // The cut list of the key, to be filled when the second member is true.
    std::pair<Cut*, bool> FindCut(const RE2* re, Field field, CutAt at, CutOf of);
  };
  // A place of the address table; free unless its generation is the current.
  struct Place {
    const proto::Review* review = nullptr;
    Derived* derived = nullptr;
    uint32_t generation = 0;
  };

  static const FieldValueList& EmptyValues();
  // The values of the slot's review, found or made; null for an absent one.
  Derived* HeldOf(int slot) {
    if (held_[slot]) return held_[slot];
    const proto::Review* r = slot == 0 ? first_ : second_;
    if (!r) return nullptr;
    if (capacity_ == 0) {
      own_[slot].Reset(r);
      return held_[slot] = &own_[slot];
    }
    // A walk meets a range's reviews in the same order with each source:
    // the slot's next review is likely the one entered after its last.
    if (const Derived* last = last_[slot]; last && last->entry + 1 < used_) {
      Derived* next = entries_[last->entry + 1].get();
      if (next->review == r) return held_[slot] = last_[slot] = next;
    }
    return held_[slot] = last_[slot] = Find(r, held_[1 - slot]);
  }
  // The values kept for the review, made when it has none; when the table
  // is full, everything else but `keep` is dropped first.
  Derived* Find(const proto::Review* review, Derived* keep);
  // Enters the review, which has no values kept; there is room.
  Derived* Enter(const proto::Review* review);
  // Marks the review's place as holding its values.
  void Put(Derived* derived);
  // Drops every review's values but `keep`'s (may be null).
  void DropAllBut(Derived* keep);

  proto::Review* first_ = nullptr;
  proto::Review* second_ = nullptr;
  Derived* held_[2] = {nullptr, nullptr};  // null: not looked up since the slot changed
  Derived* last_[2] = {nullptr, nullptr};  // what the slot held last, kept across pairs
  // Without keeping across pairs: each slot's values.
  Derived own_[2];
  // Keeping across pairs: at most capacity_ reviews' values (0: none), found
  // by address in places_ (open addressing, a power of two at least twice
  // capacity_); the first used_ entries are this generation's.
  uint32_t capacity_ = 0;
  std::vector<Place> places_;
  std::vector<std::unique_ptr<Derived>> entries_;
  uint32_t used_ = 0;
  uint32_t generation_ = 1;
  std::vector<Error> errors_;
  TrovirLogger logger_;
  RegexCache regexes_;
};

}  // namespace rv::engine
