// The start-up steps of the server-side modules, grouped by where the entry
// point runs them.
#pragma once

namespace rv::services {

// Before the warning-class help catalogue is decoded: the policy tables,
// the shutdown-handler registry and the key-value module, in that order.
void StartUpBeforeCatalogue();

// After the schemas are registered: server store, metrics, automatic
// migrations, REST name rule, authorization, sources, search and clean-up,
// in that order.
void StartUpAfterSchemas();

}  // namespace rv::services
