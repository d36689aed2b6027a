// The statement writers of the single-record operations and the list
// operations, and the identifier quoting shared with the query builder.
// Two quoting forms exist on purpose: the fixed statements write each
// column name between double quotes as it is (Insert joins its names with
// `","` inside one pair), while the upsert builder and the query builder
// quote identifier paths part by part and write any other text verbatim.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/columns.h"

namespace rv::db {

struct TableDesc;
enum class ValueKind;

// `"name"`, an embedded double quote doubled.
std::string QuoteName(std::string_view name);

// The identifier-path rule: a name that is, in any case of letters, an
// identifier (letter or underscore, then letters, digits, underscores or
// hyphens), optionally already quoted, optionally followed by further
// dot-separated identifiers (no hyphens) and optionally ending in ".*", is
// quoted part by part, keeping parts that begin or end with a quote and
// "*"; "null" in any case, "?" and every other text are written unchanged
// (a select list may hold `count(*)`).
std::string QuoteIdentifier(std::string_view name);
// Whether the text is an identifier path of that rule.
bool IsIdentifierPath(std::string_view name);

// `select %s from "T" where "id"=$1`: `*`, or the names by the
// identifier-path rule joined by ",".
std::string FindStatement(const TableDesc& t, std::span<const std::string> names);
// `INSERT INTO "T" ("a","b") VALUES ($1,$2) RETURNING "c","d"`; with no
// insert column `INSERT INTO "T" DEFAULT VALUES`, RETURNING as before.
std::string InsertStatement(const TableDesc& t, std::span<const int> insert,
                            std::span<const int> returned);
// `UPDATE "T" SET "a"=$1,"b"=$2 WHERE "id"=$3`; the set must not be empty.
std::string UpdateStatement(const TableDesc& t, std::span<const int> set);
// `DELETE FROM "T" WHERE "id"=$1`.
std::string DeleteStatement(const TableDesc& t);
// `select exists(select 1 from "T" where "id"=$1 limit 1)`.
std::string ExistsStatement(const TableDesc& t);

// The upsert statement: `INSERT INTO <table> <columns> ON CONFLICT `, the
// conflict target (options' text, else `("a", "b")`, else nothing), one
// blank, `DO UPDATE SET ...` only when update_on_conflict is set and the
// update list is not empty (else `DO NOTHING`), then ` RETURNING "a", "b"`
// when something is returned. `table` is written as given.
std::string BuildUpsertQueryPostgres(std::string_view table, bool update_on_conflict,
                                     std::span<const std::string> returned,
                                     std::span<const std::string> update,
                                     std::span<const std::string> conflict,
                                     std::span<const std::string> insert,
                                     const UpsertOptions& options);

// The most parameters one statement binds: the server's protocol counts
// them in 16 bits. The list operations and loaders keep within it.
inline constexpr size_t kMaxStatementParams = 65535;

// How a list statement names its records: one key condition per record,
// `("id"=$n)` joined by " OR ", or, for a table of one key column, every
// key in one array parameter, `"id" = ANY($n)` (cast to the column's array
// type where the column is no text, `"id" = ANY($n::bigint[])`, so that
// the key's index serves). The OR chain costs the server time that grows
// faster than the list; the array form keeps a list past the parameter
// limit in one statement.
struct ListKeys {
  ListKeys(size_t n) : records(n) {}  // NOLINT: a count is the OR form
  static ListKeys AsArray() {
    ListKeys k(0);
    k.as_array = true;
    return k;
  }
  size_t records;
  bool as_array = false;
};

// `UPDATE "T" SET "a"=$1,"b"=$2 WHERE ("id"=$3) OR ("id"=$4)`.
std::string SliceUpdateAllStatement(const TableDesc& t, std::span<const std::string> set,
                                    ListKeys keys);
// `DELETE FROM "T" WHERE ("id"=$1) OR ("id"=$2)`.
std::string SliceDeleteAllStatement(const TableDesc& t, ListKeys keys);
// `SELECT "T".* FROM "T" WHERE ("id"=$1) OR ("id"=$2)`.
std::string ReloadAllStatement(const TableDesc& t, ListKeys keys);
// The cast that makes an array parameter of values of the kind the kind's
// array type, `::bigint[]`; none for text, which an untyped parameter is.
std::string_view ArrayCast(ValueKind kind);

// The setters' statement: `UPDATE "T" SET "col"=$1 WHERE "id"=$2` (T the
// table whose row changes).
std::string SetColumnStatement(const TableDesc& t, std::string_view column);
// The to-many detach-all: `update "T" set "col" = null where "col" = $1`.
std::string DetachAllStatement(std::string_view table, std::string_view column);

}  // namespace rv::db
