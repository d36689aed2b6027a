// The query builder: a query object's parts, the modifiers that set them
// and the writer of its statement in the PostgreSQL dialect (double-quoted
// identifiers, $n placeholders, no schema prefix).
//
// Clause texts (conditions, joins, GROUP BY, HAVING, ORDER BY, FOR, WITH,
// comments) are SQL written by the caller, taken as SqlFragment: literals,
// description columns or texts marked UnsafeRaw, never outside input;
// values belong in `?` arguments. Select and FROM items and IN left sides
// follow the identifier-path rule of QuoteIdentifier; anything else is
// written as given, which is meant for trusted expressions such as
// `count(*)`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/sql_fragment.h"
#include "sql/executor.h"

namespace rv::db {

struct Query;
// Which rows of a result a read takes: all of them (a query object's All)
// or the first alone (its One).
enum class BoundRows : uint8_t { kAll, kFirst };
// A query modifier: applied in order by NewQuery; a later one may add to or
// replace what an earlier one set.
using QueryMod = std::function<void(Query&)>;

// The change map of UpdateAll: column name -> new value, in byte order of
// the names.
using M = std::map<std::string, sql::Value>;

struct Clause {
  std::string text;
  std::vector<sql::Value> args;
};

enum class WhereKind { kPlain, kIn, kNotIn, kLeftParen, kRightParen };

struct WherePart {
  WhereKind kind = WhereKind::kPlain;
  bool or_separator = false;  // joined to what precedes it by OR
  std::string clause;
  std::vector<sql::Value> args;
};

// An eager load: a relation name or a dotted path of names; the modifiers
// apply to the statement of the path's last step.
struct LoadRequest {
  std::string path;
  std::vector<QueryMod> mods;
};

struct Query {
  std::vector<std::string> comments;  // each line printed after "-- "
  std::vector<Clause> with;
  std::vector<std::string> select;
  std::string distinct;  // SELECT DISTINCT <this> in place of the select list
  std::vector<std::string> from;
  std::vector<Clause> joins;  // INNER JOIN
  std::vector<WherePart> where;
  std::vector<std::string> group_by;
  std::vector<Clause> having;
  std::vector<Clause> order_by;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  std::string lock;    // FOR <this>
  bool count = false;  // SELECT COUNT(*)
  M update;            // non-empty: the UPDATE form
  bool del = false;    // the DELETE form
  std::vector<LoadRequest> loads;
};

// An empty query with the modifiers applied in order.
Query NewQuery(std::span<const QueryMod> mods);

struct TableDesc;
struct RelationDesc;

// The query starter of a table: the caller's modifiers, then FROM the
// quoted table, applied by NewQuery; the select list is `"T".*` unless a
// modifier chose columns. The caller's list is not changed.
Query TableQuery(const TableDesc& t, std::span<const QueryMod> mods);
// The query of a to-one relation on `other`: `"<referenced>" = ?` bound to
// the foreign-key value (NULL when absent) first, then the caller's
// modifiers.
Query ToOneRelationQuery(const TableDesc& other, const RelationDesc& rel, sql::Value fk,
                         std::span<const QueryMod> mods);
// The query of a to-many relation on `other`: the caller's modifiers, then
// `"<other>"."<column>"=?` bound to the owner's key.
Query ToManyRelationQuery(const TableDesc& other, const RelationDesc& rel, sql::Value key,
                          std::span<const QueryMod> mods);

struct BuiltQuery {
  std::string text;
  std::vector<sql::Value> args;  // in placeholder order
};

// The statement of the query: the DELETE form when del is set, else the
// UPDATE form when the change map is not empty, else the SELECT form; `?`
// of clauses become $1, $2, ... in writing order (`\?` stays a plain `?`),
// except inside quoted literals, quoted identifiers and comments, which are
// written as they are. Each line of a comment, ended by CR, LF or CR LF,
// is written after "-- " and ended by LF.
BuiltQuery BuildQuery(const Query& q);

// Arguments of modifiers, converted from plain values.
inline sql::Value Arg(sql::Value v) { return v; }
inline sql::Value Arg(const char* v) { return std::string(v); }
inline sql::Value Arg(std::string_view v) { return std::string(v); }
inline sql::Value Arg(const std::string& v) { return v; }
inline sql::Value Arg(bool v) { return v; }
inline sql::Value Arg(int v) { return int64_t{v}; }
inline sql::Value Arg(int64_t v) { return v; }
template <typename T>
sql::Value Arg(const std::optional<T>& v) {
  return v ? Arg(*v) : sql::Value{};
}
template <typename... A>
std::vector<sql::Value> Args(const A&... args) {
  return {Arg(args)...};
}

namespace qm {

QueryMod Select(std::vector<SqlFragment> columns);
QueryMod Distinct(SqlFragment clause);
QueryMod From(SqlFragment table);
QueryMod InnerJoin(SqlFragment clause, std::vector<sql::Value> args = {});
QueryMod Where(SqlFragment clause, std::vector<sql::Value> args = {});
QueryMod Or(SqlFragment clause, std::vector<sql::Value> args = {});
// `col in ?` (or `(a,b) in ?`, `a,b in ?`) over the values: one
// placeholder per value, grouped per row when several columns are named.
QueryMod WhereIn(SqlFragment clause, std::vector<sql::Value> args);
QueryMod WhereNotIn(SqlFragment clause, std::vector<sql::Value> args);
QueryMod OrIn(SqlFragment clause, std::vector<sql::Value> args);
QueryMod OrNotIn(SqlFragment clause, std::vector<sql::Value> args);
// The conditions of mods in one pair of parentheses, joined to what
// precedes by AND (Expr) or OR (OrExpr). A query with a group writes no
// parentheses around single conditions.
QueryMod Expr(std::vector<QueryMod> mods);
QueryMod OrExpr(std::vector<QueryMod> mods);
QueryMod GroupBy(SqlFragment clause);
QueryMod Having(SqlFragment clause, std::vector<sql::Value> args = {});
QueryMod OrderBy(SqlFragment clause, std::vector<sql::Value> args = {});
QueryMod Limit(int64_t n);
QueryMod Offset(int64_t n);
QueryMod For(SqlFragment clause);
QueryMod Comment(SqlFragment text);
QueryMod With(SqlFragment clause, std::vector<sql::Value> args = {});
// A relation name or dotted path of names, looked up in the descriptions;
// never written into a statement.
QueryMod Load(std::string path, std::vector<QueryMod> mods = {});

}  // namespace qm

}  // namespace rv::db
