/*
 * Identifies the database a restore writes to and checks it against the database named in a
 * folder's marks entry. QueryDatabaseIdentity reads the name and oid in one query, and reads the
 * system identifier only when the role may run pg_control_system(). ReadMarksDatabase parses the
 * stored entry. MarksHoldFor takes the results of both and decides whether the marks apply.
 */
#include "migrate/marks_database.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "migrate/run_parts.h"
#include "sql/executor.h"

namespace rv::migrate {
namespace {

// The database the restore writes to: its name and oid, and whether this
// role may run pg_control_system(), which a server may keep from it.
constexpr std::string_view kDatabaseQuery =
    "select d.datname, d.oid, has_function_privilege('pg_catalog.pg_control_system()', "
    "'execute') from pg_database d where d.datname = current_database()";
constexpr std::string_view kSystemIdentifierQuery =
    "select system_identifier from pg_control_system()";

}  // namespace

Result<DatabaseIdentity> QueryDatabaseIdentity(const Context& ctx, sql::Transaction& tx,
                                               const TrovirLogger& log) {
  DatabaseIdentity database;
  bool may_read_system = false;
  {
    const std::unique_ptr<sql::Rows> row = RV_TRY(sql::QueryRow(tx, ctx, kDatabaseQuery, {}));
    database.name = RV_TRY(sql::ScanText(*row, 0));
    database.oid = RV_TRY(sql::ScanInt64(*row, 1));
    // The privilege is checked in the first query so that the second query is sent only when it
    // can succeed; a permission error inside tx would abort the whole transaction in PostgreSQL.
    may_read_system = RV_TRY(sql::ScanBool(*row, 2));
    row->Close();
  }
  if (!may_read_system) {
    log.Info(
        "this role may not run pg_control_system(), which gives the server's system identifier: "
        "the database of the restored-comment marks is told by its name and oid alone");
    // system_identifier stays unset here, so this identity carries only the name and oid.
    return database;
  }
  const std::unique_ptr<sql::Rows> row = RV_TRY(sql::QueryRow(tx, ctx, kSystemIdentifierQuery, {}));
  database.system_identifier = RV_TRY(sql::ScanText(*row, 0));
  row->Close();
  return database;
}

Result<std::optional<DatabaseIdentity>> ReadMarksDatabase(const std::optional<std::string>& entry,
                                                          std::string_view key) {
  // A missing entry yields an empty optional rather than a failure, and MarksHoldFor treats that
  // as marks holding for any database.
  if (!entry) return std::optional<DatabaseIdentity>();
  Result<DatabaseIdentity> database = ReadDatabaseIdentity(*entry);
  if (!database)
    return Fail(Errorf("cannot read the database of the restored-comment marks: key %v: %w",
                       QuotedExcerpt(key), database.error()));
  return std::optional<DatabaseIdentity>(*std::move(database));
}

bool MarksHoldFor(const std::optional<DatabaseIdentity>& marks, const DatabaseIdentity& into,
                  const std::string& folder, const TrovirLogger& log) {
  // Only a known marks database that differs from `into` leads to the warning and a false result.
  if (!marks || SameDatabase(*marks, into)) return true;
  log.Warnf(
      "folder %v holds the restored-comment marks of database %v, not of database %v that "
      "this restore writes to: the marks are ignored, every stored comment this database "
      "lacks is restored, and none is marked",
      folder, marks->Text(), into.Text());
  return false;
}

}  // namespace rv::migrate
