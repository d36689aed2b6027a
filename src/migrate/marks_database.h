// The database the restored-comment marks of a folder hold for, as a
// restore tells it: asked of the database the restore writes to, and
// matched to the one the folder's entry names; private to the migrate
// module (only its sources include it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "migrate/records.h"
#include "sql/executor.h"

namespace rv::migrate {

// The database a transaction writes to, as the marks' entry names it: its
// name and oid, and its server's system identifier where this role may
// run pg_control_system(); where it may not, an info line says so ("this
// role may not run pg_control_system(), which gives the server's system
// identifier: the database of the restored-comment marks is told by its
// name and oid alone") and the identifier is left unknown. A failed query
// comes back unchanged.
Result<DatabaseIdentity> QueryDatabaseIdentity(const Context& ctx, sql::Transaction& tx,
                                               const TrovirLogger& log);

// The database the folder's entry under `key` names: nothing where there
// is no entry (`entry` empty), else the identity it holds; fails with
// "cannot read the database of the restored-comment marks: key %q: %w"
// where the entry does not read as one.
Result<std::optional<DatabaseIdentity>> ReadMarksDatabase(const std::optional<std::string>& entry,
                                                          std::string_view key);

// Whether marks that hold for `marks` (nothing: marks written before they
// named a database, which hold for any) hold for the database `into`
// (SameDatabase). Where they do not, warns that the marks of folder
// `folder` are ignored: "folder %v holds the restored-comment marks of
// database %v, not of database %v that this restore writes to: the marks
// are ignored, every stored comment this database lacks is restored, and
// none is marked".
bool MarksHoldFor(const std::optional<DatabaseIdentity>& marks, const DatabaseIdentity& into,
                  const std::string& folder, const TrovirLogger& log);

}  // namespace rv::migrate
