// The log lines that the bodies which run rules share.
#pragma once

#include <string>
#include <vector>

namespace rv::client {

// At the debug level: "Rules [<rule> <rule> ...]" and a line feed.
void LogRules(const std::vector<std::string>& rules);

}  // namespace rv::client
