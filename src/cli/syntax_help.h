// The rule-syntax help that the `syntax` command prints.
#pragma once

#include <string_view>

namespace rv::cli {

// A fixed Russian text, printed unchanged (the command adds one line feed).
std::string_view RuleSyntaxHelp();

}  // namespace rv::cli
