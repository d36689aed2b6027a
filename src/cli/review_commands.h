// The review commands, each a table entry whose action reads the run values
// the before hook left.
#pragma once

#include "base/error.h"
#include "cli/command_line.h"
#include "cli/run_values.h"
#include "client/reviewer.h"

namespace rv::cli {

// The client object of a command, from the run values the before hook left.
Result<client::Reviewer> MakeReviewer(const RunValues& run);

CommandSpec RenderCommand(const RunValues* run);
CommandSpec InvariantsCommand(const RunValues* run);
CommandSpec ModifyCommand(const RunValues* run);
CommandSpec ReplicateCommand(const RunValues* run);

}  // namespace rv::cli
