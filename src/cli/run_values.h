// The values the before hook leaves for the command actions.
#pragma once

#include <string>

namespace rv::cli {

struct RunValues {
  bool debug = false;
  std::string log_file;
  std::string server_url;  // after a login: the reduced URL
  std::string token;       // after a login: the server's token
};

}  // namespace rv::cli
