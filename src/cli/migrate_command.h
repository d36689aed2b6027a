// The `migrate` group: `save` keeps the reviews and comments of the
// server's PostgreSQL database in a store folder before a database
// migration, `restore` writes back what the migration lost. Neither talks
// to the server's REST interface, so neither builds the client object.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "cli/command_line.h"
#include "migrate/migrator.h"
#include "sql/executor.h"

namespace rv::cli {

// The opener of a build without a PostgreSQL client: always fails with
// "failed to connect: no PostgreSQL client in this build".
Result<std::unique_ptr<sql::Database>> UnavailableDatabase(const Context& ctx,
                                                           std::string_view url);

// The group with its two subcommands. The pool is opened through
// open_database, only once a command has found it has work to do;
// TROVIR_NO_REVIEW_SAVE is read through env.
CommandSpec MigrateCommand(migrate::Connector open_database, EnvLookup env = ProcessEnv());

}  // namespace rv::cli
