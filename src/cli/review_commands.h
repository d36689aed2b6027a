// The review commands, each a table entry whose action reads the run values
// the before hook left.
#pragma once

#include "cli/command_line.h"
#include "cli/run_values.h"

namespace rv::cli {

CommandSpec RenderCommand(const RunValues* run);
CommandSpec InvariantsCommand(const RunValues* run);
CommandSpec ModifyCommand(const RunValues* run);
CommandSpec ReplicateCommand(const RunValues* run);

}  // namespace rv::cli
