#include "config/limits.h"

#include <algorithm>

#include "base/format.h"

namespace rv::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// One limit: its variable, where it lives and what an empty setting gives.
struct LimitSpec {
  std::string_view name;
  Duration Limits::*duration;  // null for the count
  LimitValue empty_value;
};

// In the order of the table's declaration.
const LimitSpec kSpecs[] = {
    {"TROVIR_TIMEOUT_IMPORT_RESULTS_PREPARE", &Limits::import_results_prepare_timeout,
     Duration(minutes(15))},
    {"TROVIR_TIMEOUT_IMPORT_RESULTS", &Limits::import_results_timeout, Duration(minutes(15))},
    {"TROVIR_TIMEOUT_LOGIN", &Limits::login_timeout, Duration(hours(1))},
    {"TROVIR_TIMEOUT_ADD_IMPORT_RECORD", &Limits::add_import_record_timeout, Duration(hours(1))},
    {"TROVIR_NUM_PARALLEL_IMPORTS", nullptr, int32_t{-1}},
    {"TROVIR_TIMEOUT_COPY_SNAPSHOTS", &Limits::copy_snapshots_timeout, Duration(minutes(15))},
    {"TROVIR_GC_MARKER_AND_TRACES_CLEANUP", &Limits::gc_marker_and_traces_cleanup,
     Duration(minutes(5))},
};

// The order in which the variables are read.
constexpr std::string_view kReadOrder[] = {
    "TROVIR_GC_MARKER_AND_TRACES_CLEANUP", "TROVIR_TIMEOUT_IMPORT_RESULTS_PREPARE",
    "TROVIR_TIMEOUT_IMPORT_RESULTS",       "TROVIR_TIMEOUT_LOGIN",
    "TROVIR_TIMEOUT_ADD_IMPORT_RECORD",    "TROVIR_NUM_PARALLEL_IMPORTS",
    "TROVIR_TIMEOUT_COPY_SNAPSHOTS",
};

const LimitSpec& SpecOf(std::string_view name) {
  for (const LimitSpec& s : kSpecs)
    if (s.name == name) return s;
  std::abort();  // kReadOrder names only rows of kSpecs
}

void Set(Limits& limits, const LimitSpec& spec, const LimitValue& v) {
  if (spec.duration) {
    limits.*spec.duration = std::get<Duration>(v);
  } else {
    limits.num_parallel_imports = std::get<int32_t>(v);
  }
}

struct ModuleState {
  Limits limits;
  std::vector<LimitRecord> table = MakeLimitsTable(&limits);
  std::optional<Error> error;
};

ModuleState& State() {
  static ModuleState* state = new ModuleState;
  return *state;
}

}  // namespace

std::vector<LimitRecord> MakeLimitsTable(const Limits* limits) {
  std::vector<LimitRecord> table;
  for (const LimitSpec& spec : kSpecs) {
    table.push_back({spec.name, [limits, &spec]() -> LimitValue {
                       if (spec.duration) return limits->*spec.duration;
                       return limits->num_parallel_imports;
                     }});
  }
  return table;
}

Result<void> ConfigureLimits(const EnvLookup& env, Limits& limits,
                             std::vector<LimitRecord>& table) {
  std::vector<Error> errors;
  for (std::string_view name : kReadOrder) {
    const LimitSpec& spec = SpecOf(name);
    std::optional<std::string> value = env(name);
    if (!value) continue;
    if (value->empty() || *value == "*" || *value == "-") {
      Set(limits, spec, spec.empty_value);
      continue;
    }
    if (spec.duration) {
      Result<Duration> d = ParseDuration(*value);
      if (!d) {
        errors.push_back(Errorf("invalid %s value: %w", name, d.error()));
        continue;
      }
      limits.*spec.duration = std::max<Duration>(*d, std::chrono::seconds(1));
    } else {
      Result<int64_t> n = ParseInt(*value, 32);
      if (!n) {
        errors.push_back(Errorf("invalid %s value: %w", name, n.error()));
        continue;
      }
      limits.num_parallel_imports = *n <= 0 ? -1 : static_cast<int32_t>(*n);
    }
  }
  if (!errors.empty()) return Fail(Error::Join(std::move(errors)));
  std::stable_sort(table.begin(), table.end(),
                   [](const LimitRecord& a, const LimitRecord& b) { return a.field < b.field; });
  return {};
}

Result<void> ConfigureLimits() {
  ModuleState& s = State();
  Result<void> r = ConfigureLimits(ProcessEnv(), s.limits, s.table);
  if (!r) s.error = r.error();
  return r;
}

const Limits& CurrentLimits() { return State().limits; }

std::span<const LimitRecord> LimitsTable() { return State().table; }

std::optional<Error> LimitsError() { return State().error; }

}  // namespace rv::config
