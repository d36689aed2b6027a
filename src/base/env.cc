/*
 * Puts environment lookups behind one function type: ProcessEnv calls getenv on each lookup, and
 * MapEnv captures its own table.
 */
#include "base/env.h"

#include <cstdlib>

namespace rv {

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

EnvLookup ProcessEnv() { return GetEnv; }

EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> vars) {
  // The lambda owns the moved map; std::less<> lets find take the string_view without building a
  // string.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

EnvLookup MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) {
  return MapEnv(std::map<std::string, std::string, std::less<>>(vars));
}

}  // namespace rv
