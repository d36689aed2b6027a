// The environment as the configuration readers see it: a lookup by name
// (EnvLookup, from base/env.h), placeholder expansion and the user's cache
// directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace rv::config {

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

}  // namespace rv::config
