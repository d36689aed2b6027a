// The process-wide limits of the server (time-outs, parallel imports, a
// clean-up period), each overridable by an environment variable of its name,
// and the table of named rows that reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "config/env_values.h"
#include "config/environment.h"

namespace rv::config {

// The limits, with their values before ConfigureLimits runs.
struct Limits {
  // TROVIR_TIMEOUT_IMPORT_RESULTS_PREPARE
  Duration import_results_prepare_timeout = std::chrono::minutes(15);
  // TROVIR_TIMEOUT_IMPORT_RESULTS
  Duration import_results_timeout = std::chrono::minutes(30);
  // TROVIR_TIMEOUT_LOGIN
  Duration login_timeout = std::chrono::minutes(1);
  // TROVIR_TIMEOUT_ADD_IMPORT_RECORD
  Duration add_import_record_timeout = std::chrono::hours(1);
  // TROVIR_NUM_PARALLEL_IMPORTS; -1 stands for no positive number set.
  int32_t num_parallel_imports = -1;
  // TROVIR_TIMEOUT_COPY_SNAPSHOTS
  Duration copy_snapshots_timeout = std::chrono::minutes(15);
  // TROVIR_GC_MARKER_AND_TRACES_CLEANUP
  Duration gc_marker_and_traces_cleanup = std::chrono::minutes(5);

  friend bool operator==(const Limits&, const Limits&) = default;
};

// A duration, or the count of TROVIR_NUM_PARALLEL_IMPORTS.
using LimitValue = std::variant<Duration, int32_t>;

// One row of the limits table: the variable's name and the limit's current
// value.
struct LimitRecord {
  std::string_view field;
  std::function<LimitValue()> val;
};

// The rows in declaration order, reading `limits` (which must outlive them).
std::vector<LimitRecord> MakeLimitsTable(const Limits* limits);

// Reads the seven variables of `env` in a fixed order into `limits`. An
// unset variable leaves its limit; a value (not trimmed) that is empty, "*"
// or "-" sets the limit's value for an empty setting; any other value is a
// duration (below 1 s: 1 s) or a signed 32-bit count (0 or less: -1). A
// malformed value leaves its limit and adds "invalid <NAME> value: %w" to the
// joined error that is returned, while the other variables are still read.
// Without errors `table` is sorted stably by field; with errors it is left
// as it is.
Result<void> ConfigureLimits(const EnvLookup& env, Limits& limits, std::vector<LimitRecord>& table);

// ConfigureLimits on the process environment and the module's limits and
// table; its error is also kept (LimitsError). Start-up only: not
// thread-safe with the readers below.
Result<void> ConfigureLimits();

// The module's limits, its table (over those limits) and the error of the
// last ConfigureLimits.
const Limits& CurrentLimits();
std::span<const LimitRecord> LimitsTable();
std::optional<Error> LimitsError();

}  // namespace rv::config
