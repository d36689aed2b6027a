// The registry of SQL database drivers: a driver name and the function that
// opens a database of that kind from a data-source text. The start-up step
// registers the built-in drivers; opening stays with the caller.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sql/executor.h"

namespace rv::sql {

// Opens a database from a data-source text whose form the driver defines.
using DriverOpener = Result<std::unique_ptr<Database>> (*)(const Context& ctx,
                                                           std::string_view dsn);

// Registers `opener` under `name`, replacing an earlier registration of the
// name, so that running the start-up step again changes nothing. Safe across
// threads.
void RegisterDriver(std::string name, DriverOpener opener);

// The registered driver names in byte order.
std::vector<std::string> DriverNames();

// Opens `dsn` with the driver registered as `name`; an unknown name fails
// with "sql: unknown driver %q (registered: ...)".
Result<std::unique_ptr<Database>> OpenDriver(std::string_view name, const Context& ctx,
                                             std::string_view dsn);

// Registers the built-in drivers: "postgres" (OpenPostgres) and "sqlite3"
// (OpenSqlite). Cannot fail and reports nothing.
void StartUp();

}  // namespace rv::sql
