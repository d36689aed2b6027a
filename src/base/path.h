// Lexical path cleaning.
#pragma once

#include <string>
#include <string_view>

namespace rv {

// The shortest lexically equal path: repeated separators become one, "."
// elements are dropped, ".." removes the element before it (at the root it
// is dropped), a trailing separator is removed; "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace rv
