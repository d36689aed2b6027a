// The values the before hook leaves for the command actions.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/run_files.h"

namespace rv::cli {

struct RunValues {
  bool debug = false;
  std::string log_file;
  std::string server_url;  // after a login: the reduced URL
  std::string token;       // after a login: the server's token
  // The outputs the run's check resolved, for their openings; none for a
  // command without files.
  std::shared_ptr<RunOutputs> outputs;
};

// The context a command's action runs in: it carries the run's outputs
// down to where they are opened (base/run_files.h).
inline Context RunContext(const RunValues& run) {
  return run.outputs ? WithRunOutputs(Context::Background(), run.outputs) : Context::Background();
}

}  // namespace rv::cli
