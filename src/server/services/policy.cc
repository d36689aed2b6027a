/*
 * Creates the policy tables once, on first call, and returns that one instance afterwards.
 */
#include "server/services/policy.h"

namespace rv::services {

const PolicyTables& Policy() {
  static const PolicyTables* tables = new PolicyTables;
  return *tables;
}

void PolicyStartUp() { (void)Policy(); }

}  // namespace rv::services
