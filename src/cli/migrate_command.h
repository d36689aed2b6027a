// The `migrate` group: `save` keeps the reviews and comments of the
// server's PostgreSQL database in a store folder before a database
// migration, `restore` writes back what the migration lost. Neither talks
// to the server's REST interface, so neither builds the client object.
#pragma once

#include "base/env.h"
#include "cli/command_line.h"
#include "migrate/migrator.h"

namespace rv::cli {

// The group with its two subcommands. The pool is opened through
// open_database, only once a command has found it has work to do;
// TROVIR_NO_REVIEW_SAVE is read through env.
CommandSpec MigrateCommand(migrate::Connector open_database, EnvLookup env = ProcessEnv());

}  // namespace rv::cli
