/*
 * Builds, once on first use, a record that is never freed. It holds a fixed parsed time, the
 * status text "OK" and a table of flag-bit names, and hands out read-only views of them.
 * ModelStartUp only forces that first build. A fixed time that fails to parse ends the process
 * through the logger's Fatalf.
 */
#include "server/rest/model_state.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/logger.h"

namespace rv::formats {
namespace {

constexpr std::array<std::pair<unsigned, std::string_view>, 7> kFlagBits = {{
    {1, "InMacro"},
    {2, "IsDecl"},
    {4, "IsDef"},
    {8, "Macro"},
    {16, "Variable"},
    {32, "Function"},
    {64, "Type"},
}};
constexpr size_t kFlagTableSize = 255;

struct State {
  Time fixed_time;
  std::string_view status_text = "OK";
  std::vector<std::vector<std::string_view>> flag_names;
};

State& Module() {
  static State* state = [] {
    auto* s = new State;
    Result<Time> t = ParseRFC3339("2026-01-13T07:07:30Z");
    if (!t) GlobalLogger().Fatalf("cannot parse the fixed time: %v", t.error());
    s->fixed_time = *t;
    s->flag_names.resize(kFlagTableSize);
    for (unsigned i = 0; i < kFlagTableSize; ++i) {
      auto& names = s->flag_names[i];
      for (const auto& [bit, name] : kFlagBits) {
        // Example: i = 80 pushes "Variable" (16) and then "Type" (64); the sort turns this into
        // Type, Variable.
        if (i & bit) names.push_back(name);
      }
      std::ranges::sort(names);
    }
    return s;
  }();
  return *state;
}

}  // namespace

const Time& ModelFixedTime() { return Module().fixed_time; }
std::string_view ModelStatusText() { return Module().status_text; }
std::span<const std::vector<std::string_view>> FlagNamesTable() { return Module().flag_names; }

}  // namespace rv::formats

namespace rv::server_rest {

void ModelStartUp() { (void)formats::Module(); }

}  // namespace rv::server_rest
