// Start-up state of the server-store module: a flag and its separator line.
#pragma once

#include <atomic>
#include <string>

namespace rv::services {

// Creates the state: the flag false, the separator 80 "="; later calls do
// nothing.
void ServerStoreStartUp();
std::atomic<bool>& ServerStoreFlag();
const std::string& ServerStoreSeparator();

}  // namespace rv::services
