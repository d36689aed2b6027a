// The commands that work on the server's data alone: get-file-by-id,
// to-match and safe-copy. Each needs a server connection and fails without
// one before it sends anything.
#pragma once

#include "cli/command_line.h"
#include "cli/run_values.h"

namespace rv::cli {

CommandSpec GetFileByIdCommand(const RunValues* run);
CommandSpec ToMatchCommand(const RunValues* run);
CommandSpec SafeCopyCommand(const RunValues* run);

}  // namespace rv::cli
