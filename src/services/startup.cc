/*
 * Groups the modules' start-up functions into two stages run at separate points of the entry
 * point: policy, interrupt and key-value before the catalogue is decoded, and the eight others
 * after the schemas are registered, each stage in a fixed order.
 */
#include "services/startup.h"

#include "services/auth.h"
#include "services/auth_rest.h"
#include "services/automigrate_tasks.h"
#include "services/cleanup.h"
#include "services/interrupt.h"
#include "services/kv.h"
#include "services/policy.h"
#include "services/qmetrics.h"
#include "services/search.h"
#include "services/serverstore.h"
#include "services/sources.h"

namespace rv::services {

void StartUpBeforeCatalogue() {
  PolicyStartUp();
  InterruptStartUp();
  KvStartUp();
}

void StartUpAfterSchemas() {
  ServerStoreStartUp();
  QMetricsStartUp();
  automigrate_tasks::StartUp();
  AuthRestStartUp();
  AuthStartUp();
  SourcesStartUp();
  SearchStartUp();
  CleanupStartUp();
}

}  // namespace rv::services
