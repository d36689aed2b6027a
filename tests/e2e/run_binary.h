// Runs the reviewer binary as a child process with a scrubbed environment.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace rv::e2e {

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// The environment holds only PATH, HOME and TMPDIR (both set to `home`) and
// the extra variables given; the run is killed after 30 seconds.
RunResult RunReviewer(const std::vector<std::string>& args, const std::string& home,
                      const std::map<std::string, std::string>& env = {});

}  // namespace rv::e2e
