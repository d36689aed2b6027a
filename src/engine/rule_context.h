// The state the functions of the rule environments are bound to.
#pragma once

#include <cstdint>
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
// on one thread. Must outlive the environments built over it and every rule
// compiled against them.
class RuleContext {
 public:
  explicit RuleContext(TrovirLogger logger = GlobalLogger()) : logger_(std::move(logger)) {}
  RuleContext(const RuleContext&) = delete;
  RuleContext& operator=(const RuleContext&) = delete;

  // The current pair. In the pair environment the first review is the source
  // and the second the target; in the single-review environment the first is
  // the working copy and the second is null. The functions read the reviews
  // themselves, and set_status_if changes the first in place. A slot given
  // the review it holds keeps the values derived from it (FieldValuesOf):
  // call ForgetValues first when the review at that address may have other
  // invariant or locations since.
  void SetPair(proto::Review* first, proto::Review* second) {
    if (first != first_) held_[0] = {};
    if (second != second_) held_[1] = {};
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
  void SetLogger(TrovirLogger logger) { logger_ = std::move(logger); }

  // The expression for a text through the cache; a failure is recorded.
  const RE2* Regex(std::string_view text) { return regexes_.Get(text, &errors_); }
  const RegexCache& Regexes() const { return regexes_; }

  // The field values for a field, and the line values, of the review in a
  // slot (0: first, 1: second; none for an absent review). Each is computed
  // once while the slot holds the same review, as they derive from its
  // invariant and locations alone, which nothing changes during a run; valid
  // until the slot's review changes or ForgetValues.
  const FieldValueList& FieldValuesOf(int slot, Field field) {
    Held& held = held_[slot];
    FieldValueList& list = values_[slot][static_cast<size_t>(field)];
    const uint32_t bit = uint32_t{1} << static_cast<unsigned>(field);
    if (held.fields & bit) return list;
    const proto::Review* r = slot == 0 ? first_ : second_;
    // An absent review has no values, not even an empty invariant.
    CollectFieldValues(r ? *r : proto::Review::default_instance(), r ? field : Field::kNone, &list);
    held.fields |= bit;
    return list;
  }
  const std::vector<int64_t>& LineValuesOf(int slot) {
    std::vector<int64_t>& lines = lines_[slot];
    if (held_[slot].lines) return lines;
    if (const proto::Review* r = slot == 0 ? first_ : second_) {
      CollectLineValues(*r, &lines);
    } else {
      lines.clear();
    }
    held_[slot].lines = true;
    return lines;
  }
  // Drops the values kept: a run starts so, as the caller may have changed
  // the records since the last.
  void ForgetValues() { held_[0] = held_[1] = {}; }

  // Working storage of the environment functions, index 0 for the first
  // review and 1 for the second. Reused from call to call so that a warm call
  // allocates nothing; holds nothing between calls.
  struct Scratch {
    FieldValueList values[2];
    std::vector<std::string_view> cut[2];
    std::string stripped[2];
  };
  Scratch& Buffers() { return scratch_; }

 private:
  // Which values of a slot are computed for its review.
  struct Held {
    uint32_t fields = 0;  // a bit per Field
    bool lines = false;
  };
  proto::Review* first_ = nullptr;
  proto::Review* second_ = nullptr;
  Held held_[2];
  FieldValueList values_[2][kFieldCount];
  std::vector<int64_t> lines_[2];
  std::vector<Error> errors_;
  TrovirLogger logger_;
  RegexCache regexes_;
  Scratch scratch_;
};

}  // namespace rv::engine
