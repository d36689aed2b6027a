/*
 * Keeps the start-up steps in one fixed table of names and function pointers. StartUpSteps exposes
 * the table for inspection and RunStartUpSteps calls the entries in table order. The order of the
 * table is the start-up order: the language, record layer and SQL drivers come first, and the
 * server modules are split around the help catalogue and the schemas.
 */
#include "cli/startup.h"

#include "base/checkers_help.h"
#include "config/language.h"
#include "config/tls_client.h"
#include "engine/filter_functions.h"
#include "formats/schemas.h"
#include "report/startup.h"
#include "server/db/startup.h"
#include "server/rest/mapping_state.h"
#include "server/rest/matcher_state.h"
#include "server/rest/model_state.h"
#include "server/services/auth.h"
#include "server/services/auth_rest.h"
#include "server/services/automigrate_tasks.h"
#include "server/services/cleanup.h"
#include "server/services/interrupt.h"
#include "server/services/kv.h"
#include "server/services/policy.h"
#include "server/services/qmetrics.h"
#include "server/services/readers_tables.h"
#include "server/services/search.h"
#include "server/services/serverstore.h"
#include "server/services/sources.h"
#include "server/services/storage_keys.h"
#include "sql/drivers.h"

namespace rv::cli {

namespace {

// Constant-initialized, so the table exists before any step runs. Moving an entry changes the
// start-up order, which the steps' test checks group by group, down to the storage keys coming
// directly before the report settings.
constexpr StartUpStep kSteps[] = {
    {"interface language", &config::LanguageStartUp},
    {"record layer", &db::StartUp},
    {"SQL drivers", &sql::StartUp},
    {"server certificate holder", &config::CertificateStartUp},
    // Server modules before the catalogue is decoded.
    {"authorization policy", &services::PolicyStartUp},
    {"shutdown handlers", &services::InterruptStartUp},
    {"key-value lock", &services::KvStartUp},
    {"warning-class help catalogue", &base::StartUp},
    {"schemas", &formats::StartUp},
    // Server modules after the schemas are registered.
    {"server store", &services::ServerStoreStartUp},
    {"metrics", &services::QMetricsStartUp},
    {"automatic migrations", &services::AutomigrateStartUp},
    {"REST authorization names", &services::AuthRestStartUp},
    {"authorization", &services::AuthStartUp},
    {"sources", &services::SourcesStartUp},
    {"search", &services::SearchStartUp},
    {"clean-up", &services::CleanupStartUp},
    {"REST model state", &server_rest::ModelStartUp},
    {"project mapping state", &server_rest::MappingStartUp},
    {"marker matcher state", &server_rest::MatcherStartUp},
    {"readers tables", &services::ReadersStartUp},
    {"filter functions", &engine::StartUp},
    {"immutable storage keys", &services::StorageStartUp},
    {"report scheme and PDF-export settings", &report::StartUp},
};

}  // namespace

// The span views the static table itself, so it stays valid for the whole process and shows
// exactly the order RunStartUpSteps follows.
std::span<const StartUpStep> StartUpSteps() { return kSteps; }

// Has no error handling of its own: a step reports on standard error, and a help catalogue that
// cannot be decoded ends the process, so the later steps never run. The test runs it twice and
// expects the driver list to be unchanged.
void RunStartUpSteps() {
  for (const StartUpStep& step : kSteps) step.run();
}

}  // namespace rv::cli
