// The PostgreSQL client: a connection pool over libpq behind the executor
// interface.
//
// Every session is set up for the scans of executor.h: ISO dates, UTC and
// UTF-8. Queries stream one row at a time; statement batches of a
// transaction are pipelined. Values always travel as statement parameters.
// Server errors keep their SQLSTATE (SqlState). A connection URL may hold a
// password, also inside a database, user or host name, and libpq may take
// one from its environment or its password or service file: no error of
// this client contains it (the masking of sql/connection_text.h).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sql/executor.h"

namespace rv::sql {

// A run-time parameter, by name, that every session of a pool sets.
struct SessionSetting {
  std::string name;
  std::string value;
};

// Parses `url` (a postgres:// URL or a libpq keyword=value text; empty takes
// libpq's defaults and environment) and connects once, so that a bad URL
// ("failed to parse connection config: %w") or an unreachable server
// ("failed to connect: %w") shows here. Further connections are made when a
// statement finds every open one lent out (to a transaction or to rows
// still being read), and are kept for reuse once returned. Each session
// sets `settings` after its own (ISO dates, UTC, UTF-8), overriding any
// server, database or role default.
Result<std::unique_ptr<Database>> OpenPostgres(const Context& ctx, std::string_view url,
                                               std::span<const SessionSetting> settings);
Result<std::unique_ptr<Database>> OpenPostgres(const Context& ctx, std::string_view url);

// What libpq reads from `url`, keyword and value in its order, with
// "connect_timeout" "30" added when neither the URL nor libpq's environment
// sets a time limit: a peer that never answers ends the connect after
// 30 s. A connect that runs out of time fails with "timeout expired
// connecting to host %q, port %s".
Result<std::vector<std::pair<std::string, std::string>>> ConnectionSettings(std::string_view url);

// The database's code of a server error, found on the error or any error it
// wraps: PostgreSQL's SQLSTATE ("23505"), SQLite's extended result code
// ("2067"); empty when the failure did not come from the database.
std::string SqlState(const Error& error);

}  // namespace rv::sql
