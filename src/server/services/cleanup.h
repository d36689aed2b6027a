// Start-up state of the clean-up module: one flag.
#pragma once

#include <atomic>

namespace rv::services {

// Creates the flag, false; later calls do nothing.
void CleanupStartUp();
std::atomic<bool>& CleanupFlag();

}  // namespace rv::services
