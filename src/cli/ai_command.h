// The hidden `ai` group: its own connection options (between `ai` and its
// subcommand) and the selection options of `status`. Built at start-up,
// after the interface language is fixed, so the usages follow it.
#pragma once

#include "cli/command_line.h"

namespace rv::cli {

// The seven connection options of the group, in their order.
std::vector<OptionSpec> NewAuthFlags();
// project, branch, snapshot and marker (no default branch).
std::vector<OptionSpec> NewContextFlags();
// The options of `status`, in their order.
std::vector<OptionSpec> StatusOptions();

// The hidden group `ai` with its one subcommand `status`. The action copies
// the parsed options into the group's connection record and selection, logs
// in (a failure ends the process at the fatal level) and prints the prompts.
CommandSpec AiCommand();

}  // namespace rv::cli
