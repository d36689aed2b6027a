// The SQLite driver: the executor interface over libsqlite3.
//
// Parameters are bound as text (NULL as NULL) to the placeholders SQLite
// reads: `?`, `?N` and `$N` (argument N, counted from 1); named placeholders
// are refused. The statement must take exactly the arguments given. Rows are
// stepped one at a time, their values read in SQLite's text form (NULL is
// nothing). A statement's rows affected are those it changed itself
// (sqlite3_changes), 0 for a statement that changed none, a query among
// them. Transactions are BEGIN ... COMMIT/ROLLBACK; SQLite's transactions
// are serializable, which meets every isolation level asked for, and a
// read-only transaction is enforced by the connection's query_only switch
// for its duration. A batch runs its statements one after the other; after
// a failed batch the transaction can only be rolled back (Commit rolls back
// and fails). SQLite's failures carry its message and, as their code
// (Error::Code), its extended result code in decimal ("2067": a UNIQUE
// constraint). A cancelled context interrupts a running statement.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sql/executor.h"

namespace rv::sql {

// Opens `dsn` (a file name, ":memory:", or a "file:" URI as sqlite3_open_v2
// reads it; the file is created when missing) once, so that a path that
// cannot be opened fails here ("sqlite3: failed to open %q: %w"). Further
// connections to the same file are opened while every open one is lent out
// (to a transaction or to rows still being read). A database without a
// file (in memory, or SQLite's private temporary one) lives in its one
// connection: while that is lent out, other statements fail instead of
// reaching a new, empty database.
Result<std::unique_ptr<Database>> OpenSqlite(const Context& ctx, std::string_view dsn);

}  // namespace rv::sql
