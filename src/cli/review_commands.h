// The review commands, each a table entry whose action reads the run values
// the before hook left.
#pragma once

#include "base/error.h"
#include "cli/command_line.h"
#include "cli/run_values.h"
#include "client/reviewer.h"

namespace rv::cli {

// What the review commands' tables share: the usage of a review file
// option and the argument usage of a result file.
inline constexpr const char* kFileUsage =
    "Load review from file instead of server. File must be in 'json with new line separator' "
    "format. File may be gzipped (must have *.gz extension)";
inline constexpr const char* kResultArg = "<file name> - path to result file";

// The client object of a command, from the run values the before hook left.
Result<client::Reviewer> MakeReviewer(const RunValues& run);

// How replicate, modify and diff-review word a failure of their run:
// "failed to replicate review: %w". Their outputs' refusals before the work
// (RunFile::refusal) are worded the same way, as the action words a
// failure to create one.
Error ReviewRunFailed(const Error& e);
std::vector<RunFile> WordedAsReviewRun(std::vector<RunFile> files);

CommandSpec RenderCommand(const RunValues* run);
CommandSpec InvariantsCommand(const RunValues* run);
CommandSpec ModifyCommand(const RunValues* run);
CommandSpec ReplicateCommand(const RunValues* run);

}  // namespace rv::cli
