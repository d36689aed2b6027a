// Wildcard matching of names.
#pragma once

#include <string_view>

namespace rv::wildcard {

// Whether the whole name is covered by the whole pattern: "*" covers any run
// of characters (none included), "?" exactly one, every other character
// only itself, case included. Characters are the code points of the UTF-8
// texts; a byte that is not part of valid UTF-8 is one character, equal only
// to the same byte.
bool Match(std::string_view pattern, std::string_view name);

}  // namespace rv::wildcard
