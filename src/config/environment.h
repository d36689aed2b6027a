// The environment as the configuration readers see it: a lookup by name
// (the process environment, or a fixed table in tests), placeholder
// expansion and the user's cache directory.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace rv::config {

// The value of a variable, or nullopt when it is unset. A set variable may
// be empty.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Looks names up in the process environment at each call.
EnvLookup ProcessEnv();
// Looks names up in a fixed table (the table is copied).
EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> vars);
EnvLookup MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars);

// The process environment's entries ("NAME=value") in their order.
std::vector<std::string> ProcessEnviron();

// Replaces each "$NAME" and "${NAME}" by mapping(NAME). A name is a run of
// letters, digits and "_", or one of the special characters "*#$@!?-" and a
// digit alone; "${}" and an unclosed "${" are dropped; a "$" followed by
// nothing of the kind stays, as does a final "$".
std::string Expand(std::string_view text,
                   const std::function<std::string(std::string_view)>& mapping);

// Expand with the values of the environment; unset names give empty text.
std::string ExpandEnv(std::string_view text, const EnvLookup& env);

// The user's cache directory: XDG_CACHE_HOME when not empty, else
// "$HOME/.cache"; fails with "neither $XDG_CACHE_HOME nor $HOME are defined".
Result<std::string> UserCacheDir(const EnvLookup& env);

// The cache folder of the tool: TROVIR_CACHE_DIR when it is set, even when
// empty; else UserCacheDir.
Result<std::string> ToolCacheDir(const EnvLookup& env);

// Trims only blanks, tabs, carriage returns and line feeds at both ends.
std::string_view TrimBlanks(std::string_view text);

// "YYYY/MM/DD HH:MM:SS " in local time: the prefix of the lines the process
// writes to standard error outside the process logger.
std::string StandardLogPrefix();

}  // namespace rv::config
