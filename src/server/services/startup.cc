/*
 * Groups the server-side modules' start-up functions into two stages that the entry point runs at
 * separate points; each stage calls its modules in a fixed order. A module whose state is built
 * lazily is built here rather than on first use.
 */
#include "server/services/startup.h"

#include "server/services/auth.h"
#include "server/services/auth_rest.h"
#include "server/services/automigrate_tasks.h"
#include "server/services/cleanup.h"
#include "server/services/interrupt.h"
#include "server/services/kv.h"
#include "server/services/policy.h"
#include "server/services/qmetrics.h"
#include "server/services/search.h"
#include "server/services/serverstore.h"
#include "server/services/sources.h"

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
  // Reads ProcessorCount once; the token pool sizes stay fixed after this call.
  SourcesStartUp();
  SearchStartUp();
  CleanupStartUp();
}

}  // namespace rv::services
