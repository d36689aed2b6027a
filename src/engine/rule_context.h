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
  // themselves, and set_status_if changes the first in place.
  void SetPair(proto::Review* first, proto::Review* second) {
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

  // Working storage of the environment functions, index 0 for the first
  // review and 1 for the second. Reused from call to call so that a warm call
  // allocates nothing; holds nothing between calls.
  struct Scratch {
    FieldValueList values[2];
    std::vector<int64_t> lines[2];
    std::vector<std::string_view> cut[2];
    std::string stripped[2];
  };
  Scratch& Buffers() { return scratch_; }

 private:
  proto::Review* first_ = nullptr;
  proto::Review* second_ = nullptr;
  std::vector<Error> errors_;
  TrovirLogger logger_;
  RegexCache regexes_;
  Scratch scratch_;
};

}  // namespace rv::engine
