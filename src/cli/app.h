// The application `reviewer`: its global options, its commands and the run
// of one process (start-up, parsing, hooks, the action, the final line).
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/run_values.h"

namespace rv::cli {

// The command tree: the global options and, in their order, the commands
// built so far.
AppSpec BuildApp(RunValues* run);

// Runs one process: the debugger wait, the configuration, the command
// tree, the hooks and the action. Returns the exit status.
int RunMain(const std::vector<std::string>& args);

}  // namespace rv::cli
