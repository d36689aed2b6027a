// The environment as a lookup by name: the process environment, or a fixed
// table in tests, so that code reading variables can be tested without
// touching the process state.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rv {

// The value of a variable, or nullopt when it is unset. A set variable may
// be empty.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment's value of a variable at the time of the call.
// Not safe against a concurrent setenv (no getenv is).
std::optional<std::string> GetEnv(std::string_view name);

// Looks names up in the process environment at each call (GetEnv).
EnvLookup ProcessEnv();
// Looks names up in a fixed table (the table is copied).
EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> vars);
EnvLookup MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars);

}  // namespace rv
