/*
 * Writes the list of rules to the global logger at debug level.
 */
#include "client/rule_log.h"

#include "base/logger.h"

namespace rv::client {

void LogRules(const std::vector<std::string>& rules) { GlobalLogger().Debugf("Rules %v\n", rules); }

}  // namespace rv::client
