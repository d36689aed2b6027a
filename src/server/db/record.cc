/*
 * Implements the record layer's per-field operations over FieldRef: matching a field type to a
 * column's kind and nullability, zero tests, copying, turning a field into a statement parameter,
 * and reading a result column into a field. It also checks JSON syntax, which is used before a
 * document is sent. Each public function visits the variant once and dispatches, by the pointed-to
 * type, to the overloads in the anonymous namespaces (IsZeroValue, Param, Scan, ScanList).
 * PrepareTable fills a table's name and key mappings and resets its caches and hooks. ColumnIndex
 * asserts that this has already happened, and CheckColumns relies on it through ColumnIndex.
 */
#include "server/db/record.h"

#include <cassert>
#include <charconv>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"
#include "base/variants.h"

namespace rv::db {
namespace {

// The alternative of each kind, non-null and nullable.
template <typename T>
constexpr bool Holds(ValueKind kind, bool nullable) {
  using V = std::remove_pointer_t<T>;
  // T is a FieldRef alternative, a pointer type, and its pointee is compared with the kind's type.
  // For example, Holds<std::optional<int64_t>*>(kInt64, true) is true, and it is false with
  // nullable set to false. Text arrays ignore the flag because their only form is the optional
  // vector.
  switch (kind) {
    case ValueKind::kText:
      return nullable ? std::is_same_v<V, std::optional<std::string>>
                      : std::is_same_v<V, std::string>;
    case ValueKind::kInt16:
      return nullable ? std::is_same_v<V, std::optional<int16_t>> : std::is_same_v<V, int16_t>;
    case ValueKind::kInt64:
      return nullable ? std::is_same_v<V, std::optional<int64_t>> : std::is_same_v<V, int64_t>;
    case ValueKind::kBool:
      return nullable ? std::is_same_v<V, std::optional<bool>> : std::is_same_v<V, bool>;
    case ValueKind::kTime:
      return nullable ? std::is_same_v<V, std::optional<Time>> : std::is_same_v<V, Time>;
    case ValueKind::kJson:
      return nullable ? std::is_same_v<V, std::optional<Json>> : std::is_same_v<V, Json>;
    case ValueKind::kTextArray: return std::is_same_v<V, std::optional<std::vector<std::string>>>;
  }
  // This is reached only when kind holds a value outside the listed enumerators.
  return false;
}

// Whether the server's json type takes the text: the grammar of JSON and
// nothing more, as its input function checks it. Numbers may be of any
// size and escapes are only checked for form (`\ud800` and `\u0000` are
// kept as written), since a json value stores its text. The text must be
// UTF-8, as every text the server reads is. Nesting is tracked on a heap
// stack, so depth costs no recursion; a depth the server cannot parse is
// left to the server to refuse.
class JsonSyntax {
 public:
  // A nonzero pos lets JsonValueEnd read a value that sits inside a larger text.
  explicit JsonSyntax(std::string_view s, size_t pos = 0) : s_(s), pos_(pos) {}

  // Valid needs one value followed by nothing but blanks; for example, "[1] x" fails because pos
  // stops at 'x'.
  bool Valid() {
    if (!Value()) return false;
    Blank();
    return pos_ == s_.size();
  }

  size_t pos() const { return pos_; }

  // One value from pos(), which is then its end.
  bool Value() {
    // After a value: a comma, the closing bracket of the innermost
    // container, or the end when there is none.
    std::string open;  // '[' or '{' per level
    // Works iteratively, with open as the stack of containers not yet closed. For example, in
    // [1,{"a":2}] the parser pushes '[', reads 1, takes the comma, then pushes '{', and Member
    // reads "a": before the loop reads 2. The parser then closes '}' and ']', and returns once
    // open is empty.
    while (true) {
      Blank();
      if (Take('[')) {
        open.push_back('[');
        Blank();
        // An empty array counts as a finished value at once and goes on to the closing loop below.
        if (Take(']')) {
          open.pop_back();
        } else {
          continue;
        }
      } else if (Take('{')) {
        open.push_back('{');
        Blank();
        if (Take('}')) {
          open.pop_back();
        } else if (!Member()) {
          return false;
        } else {
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // A value ended: close what it ends, then expect the next one.
      while (true) {
        Blank();
        // With no container left open, the value is complete. Blank has already run, so pos() then
        // lies past any blanks that follow the value.
        if (open.empty()) return true;
        if (Take(',')) {
          Blank();
          // After a comma inside an object, the next member's name and colon are read here. A
          // trailing comma such as [1,] fails in the next pass, because ']' is not a scalar.
          if (open.back() == '{' && !Member()) return false;
          break;
        }
        // Anything other than a comma must close the innermost container, so [1} fails.
        if (!Take(open.back() == '[' ? ']' : '}')) return false;
        open.pop_back();
      }
    }
  }

 private:
  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Only the four JSON whitespace bytes count as blanks.
  void Blank() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  static bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  bool Digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  // Needs at least one digit, then takes all the digits that follow.
  bool Digits() {
    if (!Digit()) return false;
    while (Digit()) ++pos_;
    return true;
  }
  // A member's name and colon; its value follows.
  bool Member() {
    if (!String()) return false;
    Blank();
    return Take(':');
  }
  bool Scalar() {
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    // The words are matched as prefixes; in "truex", the trailing x is left for the caller to
    // refuse.
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return true;
      }
    }
    return false;
  }
  // A leading 0 stands alone: in "01", Number stops after the 0 and the caller fails on the 1. A
  // lone "-" fails, and the exponent takes at most one sign.
  bool Number() {
    Take('-');
    if (!Take('0') && !Digits()) return false;
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    if (!Take('"')) return false;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control bytes below 0x20 must be escaped inside a string.
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= s_.size() || !IsHex(s_[pos_])) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      } else {
        ++pos_;  // a byte of UTF-8 text, checked as a whole
      }
    }
    // Reaching the end of the text before the closing quote means the string is unterminated.
    return false;
  }
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// The server refuses text that is not UTF-8 anywhere in a document; outside
// strings the syntax takes ASCII only.
bool IsJsonText(std::string_view text) { return utf8::Valid(text) && JsonSyntax(text).Valid(); }

// Does not check UTF-8 or what follows the value. The returned end includes any blanks after the
// value.
std::optional<size_t> JsonValueEnd(std::string_view text, size_t pos) {
  JsonSyntax syntax(text, pos);
  if (!syntax.Value()) return std::nullopt;
  return syntax.pos();
}

// Drops blanks outside strings and does not validate. Inside a string, a backslash also copies the
// next byte, so an escaped quote does not end the string. For example, { "a b": [1, 2] } becomes
// {"a b":[1,2]}.
std::string CompactJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// These are the zero tests for the plain types; IsZero handles optionals before it reaches them.
bool IsZeroValue(const std::string& v) { return v.empty(); }
bool IsZeroValue(int16_t v) { return v == 0; }
bool IsZeroValue(int64_t v) { return v == 0; }
bool IsZeroValue(bool v) { return !v; }
bool IsZeroValue(const Time& v) { return v.IsZero(); }
bool IsZeroValue(const Json& v) { return v.text.empty(); }

Result<sql::Value> Param(const std::string& v) { return sql::Value(v); }
// int16 values are widened to the 64-bit parameter form.
Result<sql::Value> Param(int16_t v) { return sql::Value(int64_t{v}); }
Result<sql::Value> Param(int64_t v) { return sql::Value(v); }
Result<sql::Value> Param(bool v) { return sql::Value(v); }
Result<sql::Value> Param(const Time& v) {
  // A formatting failure of the time is returned through RV_TRY and is not sent.
  return sql::Value(RV_TRY(FormatRFC3339(v, Fraction::kTrimmed)));
}
Result<sql::Value> Param(const Json& v) {
  // A plain document is validated before it is sent, and the failure quotes an excerpt of the
  // text.
  if (!IsJsonText(v.text)) {
    return Fail(Errorf("json: invalid document %s", QuotedExcerpt(v.text)));
  }
  return sql::Value(v.text);
}

Result<void> Scan(std::string* f, const sql::Rows& rows, int i) {
  *f = RV_TRY(sql::ScanText(rows, i));
  return {};
}
Result<void> Scan(std::optional<std::string>* f, const sql::Rows& rows, int i) {
  *f = RV_TRY(sql::ScanOptionalText(rows, i));
  return {};
}
Result<void> Scan(int64_t* f, const sql::Rows& rows, int i) {
  *f = RV_TRY(sql::ScanInt64(rows, i));
  return {};
}
// The value is read as int64 and then range-checked; for example, 40000 fails with a scan error
// that names the column and "int16".
Result<void> Scan(int16_t* f, const sql::Rows& rows, int i) {
  const int64_t v = RV_TRY(sql::ScanInt64(rows, i));
  if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max()) {
    return Fail(sql::ScanError(i, *rows.Column(i), "int16"));
  }
  *f = static_cast<int16_t>(v);
  return {};
}
Result<void> Scan(bool* f, const sql::Rows& rows, int i) {
  *f = RV_TRY(sql::ScanBool(rows, i));
  return {};
}
// A plain time cannot hold NULL, so NULL fails with a scan error rather than giving the zero time.
Result<void> Scan(Time* f, const sql::Rows& rows, int i) {
  auto t = RV_TRY(sql::ScanOptionalTime(rows, i));
  if (!t) {
    return Fail(Errorf(
        "sql: Scan error on column index %d: converting NULL to time.Time is unsupported", i));
  }
  *f = *t;
  return {};
}
// The column's text is stored as it is, without a JSON check, and NULL fails.
Result<void> Scan(Json* f, const sql::Rows& rows, int i) {
  const auto text = rows.Column(i);
  if (!text) return Fail(Error("incompatible type for json"));
  f->text = std::string(*text);
  return {};
}
// A list holds texts only: a NULL element fails the read, named by its
// column and table, since the record could only drop it or make it a text.
Result<void> ScanList(std::optional<std::vector<std::string>>* f, const ColumnDesc& column,
                      std::string_view table, const sql::Rows& rows, int i) {
  // A NULL column gives no list, and a malformed array literal fails as a scan into []string.
  const auto text = rows.Column(i);
  if (!text) {
    f->reset();
    return {};
  }
  auto elements = sql::ParseTextArrayElements(*text);
  if (!elements) return Fail(sql::ScanError(i, *text, "[]string"));
  std::vector<std::string> list;
  list.reserve(elements->size());
  // The field is assigned only after every element has been converted, so a NULL element leaves it
  // as it was.
  for (std::optional<std::string>& e : *elements) {
    if (!e) {
      return Fail(
          Errorf("column %q of %q: NULL element in %s", column.name, table, QuotedExcerpt(*text)));
    }
    list.push_back(std::move(*e));
  }
  *f = std::move(list);
  return {};
}
// The nullable forms other than text: NULL is absent, else the plain read.
template <typename T>
Result<void> Scan(std::optional<T>* f, const sql::Rows& rows, int i) {
  // Serves the optional int16, int64, bool, Time and Json fields. The optional text field uses its
  // own non-template overload above, which overload resolution prefers.
  if (!rows.Column(i)) {
    f->reset();
    return {};
  }
  T v{};
  RV_TRY(Scan(&v, rows, i));
  *f = std::move(v);
  return {};
}

}  // namespace

bool FieldMatches(const FieldRef& field, ValueKind kind, bool nullable) {
  return std::visit([&](auto* p) { return Holds<decltype(p)>(kind, nullable); }, field);
}

bool IsZero(const FieldRef& field) {
  return std::visit(
      [](auto* p) {
        using V = std::remove_cvref_t<decltype(*p)>;
        // A present optional is never zero, even when it holds its type's zero value.
        if constexpr (kIsOptional<V>) {
          return !p->has_value();
        } else {
          return IsZeroValue(*p);
        }
      },
      field);
}

// Three pairings copy; any other pairing of types leaves to unchanged. For example, copying a
// nullopt optional<int64_t> into a plain int64_t writes 0.
void CopyField(const FieldRef& from, const FieldRef& to) {
  std::visit(
      [](auto* f, auto* t) {
        using F = std::remove_pointer_t<decltype(f)>;
        using T = std::remove_pointer_t<decltype(t)>;
        if constexpr (std::is_same_v<F, T>) {
          *t = *f;
        } else if constexpr (std::is_same_v<std::optional<F>, T>) {
          *t = *f;
        } else if constexpr (std::is_same_v<F, std::optional<T>>) {
          *t = f->value_or(T{});
        }
      },
      from, to);
}

// The specific handlers come first: lists become the array literal, and an optional document is
// sent without the JSON check that Param applies to a plain one. Absent values become the empty
// sql::Value.
Result<sql::Value> FieldParam(const FieldRef& field) {
  return std::visit(Overloaded{
                        [](std::optional<std::vector<std::string>>* p) -> Result<sql::Value> {
                          if (!p->has_value()) return sql::Value{};
                          return sql::Value(sql::TextArrayParam(**p));
                        },
                        [](std::optional<Json>* p) -> Result<sql::Value> {
                          // A nullable document is sent as it is.
                          if (!p->has_value()) return sql::Value{};
                          return sql::Value((*p)->text);
                        },
                        [](auto* p) -> Result<sql::Value> {
                          using V = std::remove_cvref_t<decltype(*p)>;
                          if constexpr (kIsOptional<V>) {
                            if (!p->has_value()) return sql::Value{};
                            return Param(**p);
                          } else {
                            return Param(*p);
                          }
                        },
                    },
                    field);
}

// column picks the record's field, and index picks the column of the current row. Lists also
// receive the column description and table name, which their error message uses.
Result<void> ScanField(const TableDesc& t, void* record, int column, const sql::Rows& rows,
                       int index) {
  return std::visit(Overloaded{
                        [&](std::optional<std::vector<std::string>>* p) {
                          return ScanList(p, t.columns[column], t.table, rows, index);
                        },
                        [&](auto* p) { return Scan(p, rows, index); },
                    },
                    t.field(record, column));
}

std::optional<int> ColumnIndex(const TableDesc& t, std::string_view name) {
  // The mapping is empty until PrepareTable has run, so looking it up earlier is a precondition
  // failure.
  assert(t.state->prepared);
  const auto& mapping = t.state->column_mapping;
  auto it = mapping.find(name);
  if (it == mapping.end()) return std::nullopt;
  return it->second;
}

Result<void> CheckColumns(const TableDesc& t, std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (!ColumnIndex(t, name)) return Fail(Errorf("unknown column %q", name));
  }
  return {};
}

// Maps each column name to its index, keeping the first index when a name repeats. It then maps
// each key through that name lookup; for example, keys {2} gives key_mapping {2}. Caches and hook
// lists are emptied so that preparing a table again starts fresh, and prepared is set last.
void PrepareTable(const TableDesc& t) {
  TableState& s = *t.state;
  s.column_mapping.clear();
  for (int i = 0; i < static_cast<int>(t.columns.size()); ++i) {
    s.column_mapping.emplace(std::string(t.columns[i].name), i);
  }
  s.key_mapping.clear();
  for (int k : t.keys) s.key_mapping.push_back(s.column_mapping.at(std::string(t.columns[k].name)));
  s.insert_cache.Clear();
  s.update_cache.Clear();
  s.upsert_cache.Clear();
  for (auto& list : s.hooks.lists) list.clear();
  s.prepared = true;
}

}  // namespace rv::db
