#include "cli/startup.h"

#include "base/checkers_help.h"
#include "config/language.h"
#include "engine/filter_functions.h"
#include "formats/rest/mapping_state.h"
#include "formats/rest/matcher_state.h"
#include "formats/rest/model_state.h"
#include "formats/schemas.h"
#include "server/services/readers_tables.h"
#include "server/services/startup.h"
#include "server/services/storage_keys.h"

namespace rv::cli {

namespace {

constexpr StartUpStep kSteps[] = {
    {"interface language", &config::StartUp},
    {"server modules before the catalogue", &services::StartUpBeforeCatalogue},
    {"warning-class help catalogue", &checkers::StartUp},
    {"schemas", &formats::StartUp},
    {"server modules after the schemas", &services::StartUpAfterSchemas},
    {"REST model state", &formats::ModelStartUp},
    {"project mapping state", &formats::MappingStartUp},
    {"marker matcher state", &formats::MatcherStartUp},
    {"readers tables", &services::ReadersStartUp},
    {"filter functions", &engine::FiltersStartUp},
    {"immutable storage keys", &services::StorageStartUp},
};

}  // namespace

std::span<const StartUpStep> StartUpSteps() { return kSteps; }

void RunStartUpSteps() {
  for (const StartUpStep& step : kSteps) step.run();
}

}  // namespace rv::cli
