/*
 * Builds the SQL text of the single-record statements, the list statements and the upsert from a
 * table description or from name lists. Parameters are numbered by threading one counter through
 * the helpers, so a statement's SET placeholders come first and its key conditions continue from
 * the next number. Column names from the description are wrapped whole by QuoteName, while the
 * upsert and the select list of FindStatement go through QuoteIdentifier, which quotes only
 * identifier paths and passes other text through. The statements are only text: nothing here binds
 * or runs them.
 */
#include "server/db/statements.h"

#include <cassert>

#include "base/ascii.h"
#include "server/db/record.h"

namespace rv::db {
namespace {

// ASCII only; the underscore counts as a letter, so a part may begin with it.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One part of an identifier path at *pos: an optional quote, a letter or
// underscore, letters, digits, underscores (and hyphens when allowed), an
// optional quote.
bool ReadPart(std::string_view s, size_t* pos, bool hyphens) {
  // The scan works on a copy and writes *pos back only on success, so a failed read leaves the
  // caller's position unchanged.
  size_t p = *pos;
  if (p < s.size() && s[p] == '"') ++p;
  // A part must begin with a letter or underscore, so "1abc" and "" fail here.
  if (p >= s.size() || !IsLetter(s[p])) return false;
  ++p;
  while (p < s.size() && (IsLetter(s[p]) || IsDigit(s[p]) || (hyphens && s[p] == '-'))) ++p;
  if (p < s.size() && s[p] == '"') ++p;
  *pos = p;
  return true;
}

// The separator goes only between items; an empty span gives an empty string.
std::string Joined(std::span<const std::string> items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// `"a"=$n` for each column, joined by sep, numbered from *next on.
std::string Assignments(std::span<const std::string> names, std::string_view sep, int* next) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(sep);
    out.append(QuoteName(names[i]));
    out.append("=$");
    // Post-increment: each name takes the current number, and *next ends one past the last used,
    // e.g. names {a,b} from 1 give `"a"=$1,"b"=$2` and leave *next at 3.
    out.append(std::to_string((*next)++));
  }
  return out;
}

std::string KeyCondition(const TableDesc& t, int* next) {
  // Each key column gets its own parameter, so a two-column key started at 3 gives `"k1"=$3 AND
  // "k2"=$4`.
  return Assignments(ColumnNames(t, t.keys), " AND ", next);
}

// `("id"=$1) OR ("id"=$2)`, numbered from *next on.
std::string KeyConditions(const TableDesc& t, size_t records, int* next) {
  std::string out;
  // One parenthesised condition per record, e.g. two records of a one-column key from 3 give
  // `("id"=$3) OR ("id"=$4)`.
  for (size_t r = 0; r < records; ++r) {
    if (r) out.append(" OR ");
    out.push_back('(');
    out.append(KeyCondition(t, next));
    out.push_back(')');
  }
  return out;
}

// The list's key conditions, numbered from *next on; the array form only
// for a table of one key column.
std::string ListKeyConditions(const TableDesc& t, ListKeys keys, int* next) {
  if (!keys.as_array) return KeyConditions(t, keys.records, next);
  // The array form binds every key through one parameter, so it uses exactly one number whatever
  // the list's length, and keys.records is not read.
  assert(t.keys.size() == 1);
  const ColumnDesc& key = t.columns[t.keys.front()];
  return QuoteName(key.name) + " = ANY($" + std::to_string((*next)++) +
         std::string(ArrayCast(key.kind)) + ")";
}

// Always numbered from 1, so callers may use it only where the values are the statement's first
// parameters.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) {
    if (i > 1) out.push_back(',');
    out.push_back('$');
    out.append(std::to_string(i));
  }
  return out;
}

std::vector<std::string> QuotedNames(const TableDesc& t, std::span<const int> columns) {
  std::vector<std::string> out;
  // Each int is an index into t.columns.
  for (int c : columns) out.push_back(QuoteName(t.columns[c].name));
  return out;
}

}  // namespace

std::string QuoteName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled, so `we"ird` becomes `"we""ird"`.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool IsIdentifierPath(std::string_view name) {
  size_t pos = 0;
  // Only the first part may hold hyphens; for "a.my-col" the second read stops at the hyphen, the
  // loop then sees '-' where it wants '.', and the text is rejected.
  if (!ReadPart(name, &pos, true)) return false;
  while (pos < name.size()) {
    if (name[pos] != '.') return false;
    ++pos;
    // A star counts only as the whole rest of the text, so "users.*" is a path and "users.*x" is
    // not.
    if (name.substr(pos) == "*") return true;
    if (!ReadPart(name, &pos, false)) return false;
  }
  return true;
}

std::string QuoteIdentifier(std::string_view name) {
  // "null" in any case stays bare, as does anything that is not a path, such as "count(*)".
  if (ascii::EqualFold(name, "null") || !IsIdentifierPath(name)) return std::string(name);
  std::string out;
  size_t start = 0;
  // The text has passed IsIdentifierPath, so no part between dots is empty when front() and back()
  // read it.
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A part quoted at either end is copied as it is, so `"users".id` becomes `"users"."id"`.
    if (part == "*" || part.front() == '"' || part.back() == '"') {
      out.append(part);
    } else {
      out.push_back('"');
      out.append(part);
      out.push_back('"');
    }
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    start = dot + 1;
  }
}

std::string FindStatement(const TableDesc& t, std::span<const std::string> names) {
  std::string select;
  if (names.empty()) {
    select = "*";
  } else {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) select.push_back(',');
      select.append(QuoteIdentifier(names[i]));
    }
  }
  // The select list binds nothing, so the key starts at $1.
  int next = 1;
  return "select " + select + " from " + QuoteName(t.table) + " where " + KeyCondition(t, &next);
}

std::string InsertStatement(const TableDesc& t, std::span<const int> insert,
                            std::span<const int> returned) {
  std::string out = "INSERT INTO " + QuoteName(t.table) + " ";
  if (insert.empty()) {
    // With no insert column there are no placeholders, but RETURNING is still added below.
    out.append("DEFAULT VALUES");
  } else {
    out.append("(" + Joined(QuotedNames(t, insert), ",") + ") VALUES (" +
               Placeholders(insert.size()) + ")");
  }
  if (!returned.empty()) out.append(" RETURNING " + Joined(QuotedNames(t, returned), ","));
  return out;
}

std::string UpdateStatement(const TableDesc& t, std::span<const int> set) {
  int next = 1;
  // SET takes the first numbers and the key follows, so nine set columns put the key at $10.
  std::string sets = Assignments(ColumnNames(t, set), ",", &next);
  return "UPDATE " + QuoteName(t.table) + " SET " + sets + " WHERE " + KeyCondition(t, &next);
}

std::string DeleteStatement(const TableDesc& t) {
  int next = 1;
  return "DELETE FROM " + QuoteName(t.table) + " WHERE " + KeyCondition(t, &next);
}

std::string ExistsStatement(const TableDesc& t) {
  int next = 1;
  return "select exists(select 1 from " + QuoteName(t.table) + " where " + KeyCondition(t, &next) +
         " limit 1)";
}

std::string BuildUpsertQueryPostgres(std::string_view table, bool update_on_conflict,
                                     std::span<const std::string> returned,
                                     std::span<const std::string> update,
                                     std::span<const std::string> conflict,
                                     std::span<const std::string> insert,
                                     const UpsertOptions& options) {
  // Uses path quoting, not QuoteName, so `users.id` becomes `"users"."id"` and any other text is
  // written as it is.
  auto quoted = [](std::span<const std::string> names) {
    std::vector<std::string> out;
    for (const std::string& n : names) out.push_back(QuoteIdentifier(n));
    return out;
  };
  std::string out = "INSERT INTO ";
  // The table is written unquoted; the caller passes it already quoted.
  out.append(table);
  out.push_back(' ');
  if (insert.empty()) {
    out.append("DEFAULT VALUES");
  } else {
    out.append("(" + Joined(quoted(insert), ", ") + ") VALUES (" + Placeholders(insert.size()) +
               ")");
  }
  out.append(" ON CONFLICT ");
  // An options target replaces the conflict columns; with neither, nothing is written, which
  // leaves two blanks before DO.
  if (!options.conflict_target.empty()) {
    out.append(options.conflict_target);
  } else if (!conflict.empty()) {
    out.append("(" + Joined(quoted(conflict), ", ") + ")");
  }
  out.push_back(' ');
  if (update_on_conflict && !update.empty()) {
    out.append("DO UPDATE SET ");
    if (!options.update_set.empty()) {
      out.append(options.update_set);
    } else {
      bool first = true;
      for (const std::string& name : update) {
        // Empty names are skipped, and `first` tracks commas, so a skipped name leaves no stray
        // comma.
        if (name.empty()) continue;
        if (!first) out.push_back(',');
        first = false;
        const std::string q = QuoteIdentifier(name);
        // In PostgreSQL, EXCLUDED is the row that was proposed for insertion, so each column takes
        // its incoming value.
        out.append(q + " = EXCLUDED." + q);
      }
    }
  } else {
    out.append("DO NOTHING");
  }
  if (!returned.empty()) out.append(" RETURNING " + Joined(quoted(returned), ", "));
  return out;
}

std::string_view ArrayCast(ValueKind kind) {
  switch (kind) {
    case ValueKind::kText: return "";
    case ValueKind::kInt16: return "::smallint[]";
    case ValueKind::kInt64: return "::bigint[]";
    case ValueKind::kBool: return "::boolean[]";
    case ValueKind::kTime: return "::timestamptz[]";
    // Neither is a kind a key column takes: no cast.
    case ValueKind::kJson:
    case ValueKind::kTextArray: return "";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

std::string SliceUpdateAllStatement(const TableDesc& t, std::span<const std::string> set,
                                    ListKeys keys) {
  int next = 1;
  // The set names are strings and are quoted whole; two set columns leave the key conditions to
  // start at $3.
  std::string sets = Assignments(set, ",", &next);
  return "UPDATE " + QuoteName(t.table) + " SET " + sets + " WHERE " +
         ListKeyConditions(t, keys, &next);
}

std::string SliceDeleteAllStatement(const TableDesc& t, ListKeys keys) {
  int next = 1;
  return "DELETE FROM " + QuoteName(t.table) + " WHERE " + ListKeyConditions(t, keys, &next);
}

std::string ReloadAllStatement(const TableDesc& t, ListKeys keys) {
  int next = 1;
  // Quoted once and used both as the `.*` qualifier and in FROM.
  const std::string table = QuoteName(t.table);
  return "SELECT " + table + ".* FROM " + table + " WHERE " + ListKeyConditions(t, keys, &next);
}

std::string SetColumnStatement(const TableDesc& t, std::string_view column) {
  int next = 1;
  // A one-element array lets Assignments serve, so the column takes $1 and the key starts at $2.
  const std::string names[] = {std::string(column)};
  std::string sets = Assignments(names, ",", &next);
  return "UPDATE " + QuoteName(t.table) + " SET " + sets + " WHERE " + KeyCondition(t, &next);
}

std::string DetachAllStatement(std::string_view table, std::string_view column) {
  const std::string col = QuoteName(column);
  // The quoted column appears twice but binds one parameter, the value being detached.
  return "update " + QuoteName(table) + " set " + col + " = null where " + col + " = $1";
}

}  // namespace rv::db
