// The commands that compare review sets: diff-review, and the analyze group
// over the files review sets refer to.
#pragma once

#include "cli/command_line.h"
#include "cli/run_values.h"

namespace rv::cli {

CommandSpec AnalyzeCommand(const RunValues* run);
CommandSpec DiffReviewCommand(const RunValues* run);

}  // namespace rv::cli
