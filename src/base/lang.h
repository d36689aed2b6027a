// Canonical names of programming languages.
#pragma once

#include <string>
#include <string_view>

namespace rv {

// The canonical name of a language name or alias ("C" -> "CXX", "cs" ->
// "CSHARP"): an alias equal to the name, else an alias equal to it under
// Unicode case folding (the first in table order), else the name in upper
// case, code point by code point (bytes that are not UTF-8 stay as they are).
std::string NormalizeLang(std::string_view name);

}  // namespace rv
