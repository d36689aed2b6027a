// Start-up state of the authorization-policy module: two tables that the
// server fills and the tool never does.
#pragma once

#include <map>
#include <string>

namespace rv::services {

struct PolicyTables {
  std::map<std::string, std::string> first;
  std::map<std::string, std::string> second;
};

// Creates the two empty tables; later calls do nothing.
void PolicyStartUp();
const PolicyTables& Policy();

}  // namespace rv::services
