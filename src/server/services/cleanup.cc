/*
 * Holds one process-wide atomic flag, created false on first use and never freed.
 */
#include "server/services/cleanup.h"

namespace rv::services {

std::atomic<bool>& CleanupFlag() {
  static std::atomic<bool>* flag = new std::atomic<bool>(false);
  return *flag;
}

void CleanupStartUp() { (void)CleanupFlag(); }

}  // namespace rv::services
