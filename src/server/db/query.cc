/*
 * Turns a Query, assembled by modifier closures, into PostgreSQL statement text and an argument
 * list. Each qm modifier captures its clause text and arguments and appends to or overwrites a
 * Query field. NewQuery and the table and relation starters apply those modifiers in order.
 * BuildQuery then walks the fields in statement order through a Writer, which copies text,
 * renumbers each unescaped `?` as $n from one shared counter, and appends the clause's arguments
 * so that they line up with their placeholders. QuotedEnd is a small lexer that skips literals,
 * quoted identifiers, dollar-quoted strings and comments, so a `?` or `in` inside them is never
 * rewritten.
 */
#include "server/db/query.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "server/db/record.h"
#include "server/db/statements.h"

namespace rv::db {

// Each modifier mutates q in turn, so vector fields accumulate, while a later Limit, Distinct or
// For overwrites the value an earlier one set.
Query NewQuery(std::span<const QueryMod> mods) {
  Query q;
  for (const QueryMod& mod : mods) mod(q);
  return q;
}

Query TableQuery(const TableDesc& t, std::span<const QueryMod> mods) {
  // FROM follows the caller's modifiers, as a last modifier would.
  Query q = NewQuery(mods);
  // Pushed after the modifiers, so a table added by a From modifier comes before this one in the
  // FROM list.
  q.from.push_back(QuoteName(t.table));
  // Set after the modifiers, so any Select modifier suppresses the default `"T".*`.
  if (q.select.empty()) q.select.push_back(QuoteName(t.table) + ".*");
  return q;
}

Query ToOneRelationQuery(const TableDesc& other, const RelationDesc& rel, sql::Value fk,
                         std::span<const QueryMod> mods) {
  // The relation condition goes first, so its `?` becomes $1 and fk is the first argument; the
  // caller's conditions are ANDed after it.
  std::vector<QueryMod> all;
  all.push_back(qm::Where(detail::DescriptionSql(QuoteName(rel.referenced_column) + " = ?"),
                          {std::move(fk)}));
  all.insert(all.end(), mods.begin(), mods.end());
  return TableQuery(other, all);
}

Query ToManyRelationQuery(const TableDesc& other, const RelationDesc& rel, sql::Value key,
                          std::span<const QueryMod> mods) {
  std::vector<QueryMod> all(mods.begin(), mods.end());
  // Qualified by the table name so the condition names other's column even when the caller's joins
  // bring in tables with the same column name.
  all.push_back(
      qm::Where(detail::DescriptionSql(QuoteName(other.table) + "." + QuoteName(rel.column) + "=?"),
                {std::move(key)}));
  return TableQuery(other, all);
}

namespace {

// A byte that continues an identifier or keyword: then a quote or `$`
// right after it starts no literal of its own (`abc$x$` is one name).
bool IsIdentByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes at or above 0x80 count, so a UTF-8 letter continues a name just like an ASCII one.
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// The end of a `$tag$` opening at `i`, or npos. A tag is empty or an
// identifier without `$`; `$1` opens nothing.
size_t DollarTagEnd(std::string_view s, size_t i) {
  // Example: for "$ab$x" at i=0, p walks from 1 to 3, finds `$` and returns 4; for "$$" it returns
  // 2; for "$1" it returns npos.
  size_t p = i + 1;
  if (p < s.size() && s[p] != '$') {
    const auto u = static_cast<unsigned char>(s[p]);
    if (!(std::isalpha(u) || s[p] == '_' || u >= 0x80)) return std::string_view::npos;
    while (p < s.size() && s[p] != '$' && IsIdentByte(s[p])) ++p;
  }
  if (p >= s.size() || s[p] != '$') return std::string_view::npos;
  return p + 1;
}

// The end of the quoted literal, quoted identifier or comment that begins
// at `i` in the server's reading of the text, or `i` when none begins
// there: '...' with '' inside, E'...' where a backslash also escapes,
// $tag$...$tag$, "..." with "" inside, -- up to a CR or LF (left outside
// it) and nested /* */. One left open runs to the end of the text. Nothing
// inside is a placeholder.
size_t QuotedEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  // An E'...' or $tag$ literal opens only at a name boundary, so `abcE'x'` reads as the name abcE
  // followed by a plain '...' literal.
  const bool boundary = i == 0 || !IsIdentByte(s[i - 1]);
  const char c = s[i];
  // Through the closing `close`, a doubled one kept inside.
  auto through = [&](size_t p, char close, bool backslash) {
    while (p < n) {
      if (backslash && s[p] == '\\') {
        p += 2;
      } else if (s[p] == close) {
        if (p + 1 < n && s[p + 1] == close) {
          p += 2;
        } else {
          return p + 1;
        }
      } else {
        ++p;
      }
    }
    return n;
  };
  if (c == '\'') return through(i + 1, '\'', false);
  if (c == '"') return through(i + 1, '"', false);
  if ((c == 'E' || c == 'e') && boundary && i + 1 < n && s[i + 1] == '\'') {
    return through(i + 2, '\'', true);
  }
  // The returned end stops before the CR or LF, so the newline itself is copied later as ordinary
  // text.
  if (c == '-' && i + 1 < n && s[i + 1] == '-') {
    const size_t end = s.find_first_of("\r\n", i);
    return end == std::string_view::npos ? n : end;
  }
  if (c == '/' && i + 1 < n && s[i + 1] == '*') {
    size_t depth = 1;
    size_t p = i + 2;
    while (p < n && depth > 0) {
      if (s[p] == '/' && p + 1 < n && s[p + 1] == '*') {
        ++depth;
        p += 2;
      } else if (s[p] == '*' && p + 1 < n && s[p + 1] == '/') {
        --depth;
        p += 2;
      } else {
        ++p;
      }
    }
    return p;
  }
  // Example: for "$q$a?b$q$", open=3 and the tag "$q$" is found again at 6, so this returns 9 and
  // the `?` is skipped. A `$` that opens no tag returns i and is copied as a plain byte.
  if (c == '$' && boundary) {
    const size_t open = DollarTagEnd(s, i);
    if (open == std::string_view::npos) return i;
    const size_t close = s.find(s.substr(i, open - i), open);
    return close == std::string_view::npos ? n : close + (open - i);
  }
  return i;
}

// Writes statement parts and collects their arguments in placeholder order.
class Writer {
 public:
  std::string out;
  std::vector<sql::Value> args;

  // The clause with each `?` outside quoted parts and not preceded by a
  // backslash as the next $n and such a `\?` as `?`; quoted parts are
  // written as they are. Its arguments follow those written before.
  void Clause(std::string_view text, std::span<const sql::Value> clause_args) {
    for (size_t i = 0; i < text.size();) {
      // Quoted parts are checked first, so a `?` or `\?` inside a literal or comment is written
      // unchanged.
      if (const size_t end = QuotedEnd(text, i); end != i) {
        out.append(text.substr(i, end - i));
        i = end;
      } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '?') {
        out.push_back('?');
        i += 2;
      } else if (text[i] == '?') {
        Placeholder();
        ++i;
      } else {
        out.push_back(text[i++]);
      }
    }
    // Arguments are appended as one block after the text, so they match the clause's placeholders
    // only when their count equals the number of `?` written.
    args.insert(args.end(), clause_args.begin(), clause_args.end());
  }
  // n_ is shared by every clause of the statement: if the first clause wrote $1 and $2, the next
  // `?` anywhere becomes $3.
  void Placeholder() {
    out.push_back('$');
    out.append(std::to_string(++n_));
  }

 private:
  int n_ = 0;
};

std::string JoinQuoted(std::span<const std::string> items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", ");
    out.append(QuoteIdentifier(items[i]));
  }
  return out;
}

// These let the IN keyword touch a placeholder or a parenthesis, as in `(a,b)in(?)` or `id in?`.
bool IsInBoundaryBefore(char c) { return c == ' ' || c == ')' || c == '?'; }
bool IsInBoundaryAfter(char c) { return c == ' ' || c == '(' || c == '?'; }

// Only blanks are trimmed; tabs and newlines stay.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The last "IN" of the clause (any case) outside quoted parts, between a
// blank, `)` or `?` and a blank, `(` or `?`; npos when there is none.
size_t FindIn(std::string_view clause) {
  // Quoted bytes are marked first so that an "in" inside a literal, quoted identifier or comment
  // is never taken as the keyword.
  std::vector<bool> quoted(clause.size(), false);
  for (size_t i = 0; i < clause.size();) {
    const size_t end = QuotedEnd(clause, i);
    if (end == i) {
      ++i;
      continue;
    }
    std::fill(quoted.begin() + i, quoted.begin() + end, true);
    i = end;
  }
  // The scan runs backward and stops before 0. The last match wins, and an "in" at position 0
  // never matches because it needs a byte in front. Example: in "a in ?", i starts at 4 and
  // matches at 2.
  for (size_t i = clause.size() < 2 ? std::string_view::npos : clause.size() - 2;
       i != std::string_view::npos && i > 0; --i) {
    if (quoted[i] || !ascii::EqualFold(clause.substr(i, 2), "in")) continue;
    if (!IsInBoundaryBefore(clause[i - 1])) continue;
    // An "in" that ends the clause has nothing after it and is skipped.
    if (i + 2 >= clause.size() || !IsInBoundaryAfter(clause[i + 2])) continue;
    return i;
  }
  return std::string_view::npos;
}

// The placeholder list of an IN condition: `($1,$2)`, or per row of
// `group` values `(($1,$2),($3,$4))`.
void WriteInList(Writer& w, size_t values, size_t group) {
  // Example: values=3 and group=2 write "(($1,$2),($3))", because the short last row is closed by
  // the i + 1 == values test. With group 1 the same call writes "($1,$2,$3)".
  w.out.push_back('(');
  for (size_t i = 0; i < values; ++i) {
    if (i) w.out.push_back(',');
    if (group > 1 && i % group == 0) w.out.push_back('(');
    w.Placeholder();
    if (group > 1 && (i % group == group - 1 || i + 1 == values)) w.out.push_back(')');
  }
  w.out.push_back(')');
}

// The right side with its first unescaped `?` outside quoted parts as the
// placeholder list and any such `\?` as `?`.
void WriteInRight(Writer& w, std::string_view right, size_t values, size_t group) {
  // Only the first bare `?` expands into the list; any later bare `?` is copied as a literal `?`
  // and gets no placeholder.
  bool replaced = false;
  for (size_t i = 0; i < right.size();) {
    if (const size_t end = QuotedEnd(right, i); end != i) {
      w.out.append(right.substr(i, end - i));
      i = end;
    } else if (right[i] == '\\' && i + 1 < right.size() && right[i + 1] == '?') {
      w.out.push_back('?');
      i += 2;
    } else if (right[i] == '?' && !replaced) {
      WriteInList(w, values, group);
      replaced = true;
      ++i;
    } else {
      w.out.push_back(right[i++]);
    }
  }
}

void WriteIn(Writer& w, const WherePart& part) {
  const std::string_view clause = part.clause;
  const size_t at = FindIn(clause);
  // With no IN keyword, the whole clause is taken as the right side, one placeholder per value,
  // and no column is written.
  if (at == std::string_view::npos) {
    WriteInRight(w, clause, part.args.size(), 1);
  } else {
    std::string_view left = Trim(clause.substr(0, at));
    bool negated = part.kind == WhereKind::kNotIn;
    // Either the WhereNotIn kind or a trailing " not" in the text gives NOT IN, and the word is
    // written only once.
    if (left.size() >= 4 && ascii::EqualFold(left.substr(left.size() - 4), " not")) {
      negated = true;
      left = Trim(left.substr(0, left.size() - 4));
    }
    // Each comma-separated piece of the left side is quoted on its own. Their count becomes the
    // row size: "a,b in ?" with four values gives two rows of two.
    size_t columns = 0;
    size_t start = 0;
    while (true) {
      const size_t comma = left.find(',', start);
      if (columns++) w.out.push_back(',');
      w.out.append(QuoteIdentifier(left.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    w.out.append(negated ? " NOT IN " : " IN ");
    WriteInRight(w, Trim(clause.substr(at + 2)), part.args.size(), columns);
  }
  // The values follow the text as one block, which matches the one placeholder written per value.
  w.args.insert(w.args.end(), part.args.begin(), part.args.end());
}

void WriteWhere(Writer& w, const Query& q) {
  if (q.where.empty()) return;
  // A single group anywhere turns off the per-condition parentheses for the whole WHERE.
  bool manual = false;
  for (const WherePart& p : q.where) {
    if (p.kind == WhereKind::kLeftParen || p.kind == WhereKind::kRightParen) manual = true;
  }
  w.out.append(" WHERE ");
  bool first = true;
  for (const WherePart& p : q.where) {
    // A closing parenthesis clears first, so the condition after the group gets its AND or OR.
    if (p.kind == WhereKind::kRightParen) {
      w.out.push_back(')');
      first = false;
      continue;
    }
    // The separator comes from the later part's own flag; the flag of the first part is never
    // used.
    if (!first) w.out.append(p.or_separator ? " OR " : " AND ");
    first = false;
    switch (p.kind) {
      case WhereKind::kLeftParen:
        w.out.push_back('(');
        // Reset so the first condition inside the group is written without a separator.
        first = true;
        break;
      case WhereKind::kRightParen: break;
      case WhereKind::kPlain:
        if (!manual) w.out.push_back('(');
        w.Clause(p.clause, p.args);
        if (!manual) w.out.push_back(')');
        break;
      case WhereKind::kIn:
      case WhereKind::kNotIn:
        // With no values, IN writes an always-false condition and NOT IN an always-true one, and
        // no arguments are added.
        if (p.args.empty()) {
          w.out.append(p.kind == WhereKind::kIn ? "(1=0)" : "(1=1)");
          break;
        }
        if (!manual) w.out.push_back('(');
        WriteIn(w, p);
        if (!manual) w.out.push_back(')');
        break;
    }
  }
}

// The keyword is written once and the clauses are joined by sep. For joins, sep repeats the
// keyword, giving "A INNER JOIN B INNER JOIN C".
void WriteClauses(Writer& w, std::string_view keyword, std::span<const Clause> clauses,
                  std::string_view sep) {
  if (clauses.empty()) return;
  w.out.append(keyword);
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (i) w.out.append(sep);
    w.Clause(clauses[i].text, clauses[i].args);
  }
}

// A dotted path of two or more parts (letters, digits, underscores, not
// starting with a digit, each optionally quoted): aliased when joined.
bool IsDottedPath(std::string_view s, size_t* parts) {
  *parts = 0;
  // Examples: `t.col` and `"t"."c"` give true with 2 parts, `col` gives true with 1 part, and
  // `count(*)` gives false. A quote on either side of a part is optional and need not be matched.
  size_t pos = 0;
  while (true) {
    size_t p = pos;
    if (p < s.size() && s[p] == '"') ++p;
    if (p >= s.size() || !(std::isalpha(static_cast<unsigned char>(s[p])) || s[p] == '_')) {
      return false;
    }
    while (p < s.size() && (std::isalnum(static_cast<unsigned char>(s[p])) || s[p] == '_')) ++p;
    if (p < s.size() && s[p] == '"') ++p;
    ++*parts;
    if (p == s.size()) return true;
    if (s[p] != '.') return false;
    pos = p + 1;
  }
}

std::string Unquoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

std::string SelectList(const Query& q) {
  // Precedence is count, then distinct, then the plain select list; the aliasing below applies
  // only when joins are present.
  if (q.count) return q.distinct.empty() ? "COUNT(*)" : "COUNT(DISTINCT " + q.distinct + ")";
  if (!q.distinct.empty()) return "DISTINCT " + q.distinct;
  if (q.joins.empty()) return q.select.empty() ? "*" : JoinQuoted(q.select);
  std::string out;
  if (q.select.empty()) {
    for (size_t i = 0; i < q.from.size(); ++i) {
      if (i) out.append(", ");
      // With joins and no chosen columns, every FROM table's columns are selected, one `"T".*` per
      // table.
      out.append(QuoteIdentifier(q.from[i]) + ".*");
    }
    return out;
  }
  for (size_t i = 0; i < q.select.size(); ++i) {
    if (i) out.append(", ");
    const std::string& item = q.select[i];
    size_t parts = 0;
    if (!IsDottedPath(item, &parts)) {
      out.append(item);
    } else if (parts == 1) {
      out.append(QuoteIdentifier(item));
    } else {
      // Example: `t.id` is written as `"t"."id" as "t.id"`, so equally named columns of joined
      // tables stay apart in the result.
      out.append(QuoteIdentifier(item) + " as \"" + Unquoted(item) + "\"");
    }
  }
  return out;
}

void WriteLimit(Writer& w, const Query& q) {
  if (q.limit) w.out.append(" LIMIT " + std::to_string(*q.limit));
}

// The SELECT form without its closing ";".
void WriteSelect(Writer& w, const Query& q) {
  // Clause order fixes placeholder numbering: join arguments come before WHERE, then HAVING, then
  // ORDER BY. GROUP BY texts carry no arguments and are copied raw.
  w.out.append("SELECT " + SelectList(q) + " FROM " + JoinQuoted(q.from));
  WriteClauses(w, " INNER JOIN ", q.joins, " INNER JOIN ");
  WriteWhere(w, q);
  if (!q.group_by.empty()) {
    w.out.append(" GROUP BY ");
    for (size_t i = 0; i < q.group_by.size(); ++i) {
      if (i) w.out.append(", ");
      w.out.append(q.group_by[i]);
    }
  }
  WriteClauses(w, " HAVING ", q.having, " AND ");
  WriteClauses(w, " ORDER BY ", q.order_by, ", ");
  WriteLimit(w, q);
  if (q.offset) w.out.append(" OFFSET " + std::to_string(*q.offset));
  if (!q.lock.empty()) w.out.append(" FOR " + q.lock);
}

}  // namespace

BuiltQuery BuildQuery(const Query& q) {
  Writer w;
  for (const std::string& comment : q.comments) {
    // The server ends a -- comment at a CR as at an LF, so each of CR, LF
    // and CR LF ends a line here: no text of a comment reaches the
    // statement.
    size_t start = 0;
    // Example: "a\r\nb" writes "-- a\n-- b\n", and "a\n" writes "-- a\n-- \n", because a trailing
    // break yields an empty line.
    while (true) {
      const size_t end = comment.find_first_of("\r\n", start);
      w.out.append("-- " + comment.substr(start, end == std::string::npos ? end : end - start) +
                   "\n");
      if (end == std::string::npos) break;
      // CR LF is consumed as one break; taking it as two would add an empty comment line.
      start = end + (comment.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
  }
  // WITH is written before the body, so its arguments take the lowest placeholder numbers.
  if (!q.with.empty()) {
    WriteClauses(w, "WITH ", q.with, ", ");
    w.out.push_back(' ');
  }
  // del takes precedence over a non-empty change map.
  if (q.del) {
    w.out.append("DELETE FROM " + JoinQuoted(q.from));
    WriteWhere(w, q);
    WriteLimit(w, q);
  } else if (!q.update.empty()) {
    w.out.append("UPDATE " + JoinQuoted(q.from) + " SET ");
    bool first = true;
    // The map iterates in byte order of the names. Each value is pushed right after its
    // placeholder, and because SET precedes WHERE, the WHERE numbering continues after the SET
    // values.
    for (const auto& [name, value] : q.update) {
      if (!first) w.out.append(", ");
      first = false;
      w.out.append(QuoteIdentifier(name) + " = ");
      w.Placeholder();
      w.args.push_back(value);
    }
    WriteWhere(w, q);
    WriteLimit(w, q);
  } else if (q.count && (!q.group_by.empty() || !q.having.empty())) {
    // With GROUP BY or HAVING, a plain COUNT(*) would give one row per group, so the grouped
    // SELECT is wrapped and its rows are counted. Comments and WITH were already written above and
    // are cleared so they are not written or bound twice.
    Query inner = q;
    inner.count = false;
    inner.comments.clear();
    inner.with.clear();
    w.out.append("SELECT COUNT(*) FROM (");
    WriteSelect(w, inner);
    w.out.append(") AS q");
  } else {
    WriteSelect(w, q);
  }
  w.out.push_back(';');
  return {std::move(w.out), std::move(w.args)};
}

namespace qm {
namespace {

QueryMod AddWhere(WhereKind kind, bool or_separator, const SqlFragment& clause,
                  std::vector<sql::Value> args) {
  // The clause text is copied when the modifier is made, and the same copy is pushed each time the
  // modifier is applied.
  return [kind, or_separator, clause = clause.str(), args = std::move(args)](Query& q) {
    q.where.push_back({kind, or_separator, clause, args});
  };
}

QueryMod Group(bool or_separator, std::vector<QueryMod> mods) {
  // The inner modifiers run between the two markers, so every condition they add falls inside the
  // group's parentheses; the closing marker's OR flag is never read by WriteWhere.
  return [or_separator, mods = std::move(mods)](Query& q) {
    q.where.push_back({WhereKind::kLeftParen, or_separator, {}, {}});
    for (const QueryMod& m : mods) m(q);
    q.where.push_back({WhereKind::kRightParen, false, {}, {}});
  };
}

}  // namespace

QueryMod Select(std::vector<SqlFragment> columns) {
  std::vector<std::string> items;
  items.reserve(columns.size());
  for (const SqlFragment& c : columns) items.push_back(c.str());
  // Appends, so several Select modifiers accumulate columns.
  return [items = std::move(items)](Query& q) {
    q.select.insert(q.select.end(), items.begin(), items.end());
  };
}
QueryMod Distinct(SqlFragment clause) {
  // Replaces any earlier Distinct.
  return [clause = clause.str()](Query& q) { q.distinct = clause; };
}
QueryMod From(SqlFragment table) {
  return [table = table.str()](Query& q) { q.from.push_back(table); };
}
QueryMod InnerJoin(SqlFragment clause, std::vector<sql::Value> args) {
  return [c = Clause{clause.str(), std::move(args)}](Query& q) { q.joins.push_back(c); };
}
QueryMod Where(SqlFragment clause, std::vector<sql::Value> args) {
  return AddWhere(WhereKind::kPlain, false, clause, std::move(args));
}
QueryMod Or(SqlFragment clause, std::vector<sql::Value> args) {
  return AddWhere(WhereKind::kPlain, true, clause, std::move(args));
}
QueryMod WhereIn(SqlFragment clause, std::vector<sql::Value> args) {
  return AddWhere(WhereKind::kIn, false, clause, std::move(args));
}
QueryMod WhereNotIn(SqlFragment clause, std::vector<sql::Value> args) {
  return AddWhere(WhereKind::kNotIn, false, clause, std::move(args));
}
QueryMod OrIn(SqlFragment clause, std::vector<sql::Value> args) {
  return AddWhere(WhereKind::kIn, true, clause, std::move(args));
}
QueryMod OrNotIn(SqlFragment clause, std::vector<sql::Value> args) {
  return AddWhere(WhereKind::kNotIn, true, clause, std::move(args));
}
QueryMod Expr(std::vector<QueryMod> mods) { return Group(false, std::move(mods)); }
QueryMod OrExpr(std::vector<QueryMod> mods) { return Group(true, std::move(mods)); }
QueryMod GroupBy(SqlFragment clause) {
  return [clause = clause.str()](Query& q) { q.group_by.push_back(clause); };
}
QueryMod Having(SqlFragment clause, std::vector<sql::Value> args) {
  return [c = Clause{clause.str(), std::move(args)}](Query& q) { q.having.push_back(c); };
}
QueryMod OrderBy(SqlFragment clause, std::vector<sql::Value> args) {
  return [c = Clause{clause.str(), std::move(args)}](Query& q) { q.order_by.push_back(c); };
}
// Replaces any earlier limit; Offset below works the same way.
QueryMod Limit(int64_t n) {
  return [n](Query& q) { q.limit = n; };
}
QueryMod Offset(int64_t n) {
  return [n](Query& q) { q.offset = n; };
}
QueryMod For(SqlFragment clause) {
  return [clause = clause.str()](Query& q) { q.lock = clause; };
}
QueryMod Comment(SqlFragment text) {
  return [text = text.str()](Query& q) { q.comments.push_back(text); };
}
QueryMod With(SqlFragment clause, std::vector<sql::Value> args) {
  return [c = Clause{clause.str(), std::move(args)}](Query& q) { q.with.push_back(c); };
}
QueryMod Load(std::string path, std::vector<QueryMod> mods) {
  // Only recorded; BuildQuery does not read loads.
  return [r = LoadRequest{std::move(path), std::move(mods)}](Query& q) { q.loads.push_back(r); };
}

}  // namespace qm
}  // namespace rv::db
