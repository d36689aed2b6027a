// The application `reviewer`: its global options, its commands and the run
// of one process (start-up, parsing, hooks, the action, the final line).
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace rv::cli {

// The values the before hook leaves for the actions.
struct RunValues {
  bool debug = false;
  std::string log_file;
  std::string server_url;  // after a login: the reduced URL
  std::string token;       // after a login: the server's token
};

// The command tree: the global options and, in their order, the commands
// built so far.
AppSpec BuildApp(RunValues* run);

// Runs one process: the debugger wait, the configuration, the command
// tree, the hooks and the action. Returns the exit status.
int RunMain(const std::vector<std::string>& args);

}  // namespace rv::cli
