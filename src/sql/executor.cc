/*
 * Turns a driver-neutral Value into a parameter's text and reads a result column's text into C++
 * types. Failures carry "sql: Scan error on column index N: ..." messages. A NULL column (Column
 * gives no text) is an error for the plain Scan functions, while the Optional ones and the array
 * and time readers return nullopt for it. Timestamps are read from "YYYY-MM-DD
 * HH:MM:SS[.f](+|-)HH[:MM[:SS]]" and text arrays from "{a,\"b c\",NULL}". QueryRow runs a query
 * and leaves the rows on the first row.
 */
#include "sql/executor.h"

#include <charconv>

#include "base/ascii.h"
#include "base/format.h"

namespace rv::sql {

// A monostate gives no text, a NULL parameter; a bool gives "true" or "false"; integers give plain
// decimal.
std::optional<std::string> ParamText(const Value& value) {
  struct Visitor {
    std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
    std::optional<std::string> operator()(bool b) const { return b ? "true" : "false"; }
    std::optional<std::string> operator()(int64_t v) const { return std::to_string(v); }
    std::optional<std::string> operator()(uint64_t v) const { return std::to_string(v); }
    // to_chars without a format writes the shortest text that reads back to the same double; that
    // text fits in 32 bytes.
    std::optional<std::string> operator()(double v) const {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, r.ptr);
    }
    std::optional<std::string> operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, value);
}

Error ScanError(int index, std::string_view text, std::string_view type) {
  return Errorf("sql: Scan error on column index %d: converting %s to %s", index,
                QuotedExcerpt(text), type);
}

namespace {

// from_chars must use up the whole text. So "12x", "" and "+1" fail, "-1" fails for uint64, and a
// value beyond the type's range gives result_out_of_range and fails.
template <typename T>
Result<T> ScanNumber(const Rows& rows, int index, const char* type) {
  const auto text = rows.Column(index);
  if (!text)
    return Fail(Errorf("sql: Scan error on column index %d: converting NULL to %s is unsupported",
                       index, type));
  T v{};
  const auto r = std::from_chars(text->data(), text->data() + text->size(), v);
  if (r.ec != std::errc() || r.ptr != text->data() + text->size())
    return Fail(ScanError(index, *text, type));
  return v;
}

}  // namespace

Result<uint64_t> ScanUint64(const Rows& rows, int index) {
  return ScanNumber<uint64_t>(rows, index, "uint64");
}

Result<int64_t> ScanInt64(const Rows& rows, int index) {
  return ScanNumber<int64_t>(rows, index, "int64");
}

Result<std::string> ScanText(const Rows& rows, int index) {
  const auto text = rows.Column(index);
  if (!text)
    return Fail(Errorf(
        "sql: Scan error on column index %d: converting NULL to string is unsupported", index));
  return std::string(*text);
}

Result<bool> ScanBool(const Rows& rows, int index) {
  const auto text = rows.Column(index);
  if (!text)
    return Fail(Errorf("sql: Scan error on column index %d: converting NULL to bool is unsupported",
                       index));
  // Only these four spellings are accepted; "1", "TRUE" or "yes" fail with a Scan error.
  if (*text == "t" || *text == "true") return true;
  if (*text == "f" || *text == "false") return false;
  return Fail(ScanError(index, *text, "bool"));
}

// On success the caller gets the Rows already on their first row, reads its columns, and is the
// one to close them.
Result<std::unique_ptr<Rows>> QueryRow(Executor& ex, const Context& ctx, std::string_view query,
                                       std::span<const Value> args) {
  std::unique_ptr<Rows> rows = RV_TRY(ex.Query(ctx, query, args));
  if (!RV_TRY(rows->Next())) {
    // With no row there is nothing to hand back, so the rows are closed here before the kNoRows
    // error.
    rows->Close();
    return Fail(Error(std::string(kNoRowsMessage), ErrorKind::kNoRows));
  }
  return rows;
}

Result<std::optional<std::string>> ScanOptionalText(const Rows& rows, int index) {
  const auto text = rows.Column(index);
  if (!text) return std::nullopt;
  return std::string(*text);
}

namespace {

// Reads exactly `digits` decimal digits at *pos.
bool ReadDigits(std::string_view text, size_t* pos, size_t digits, int64_t* out) {
  // Requires *pos <= text.size(). The test subtracts rather than adding to *pos, so it cannot
  // overflow. On failure *pos and *out are left unchanged.
  if (text.size() - *pos < digits) return false;
  int64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += digits;
  *out = v;
  return true;
}

// Consumes `c` only when it is next, which lets callers treat a separator as optional.
bool Expect(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.f{1,9}](+|-)HH[:MM[:SS]]".
std::optional<Time> ParseTimestamp(std::string_view text) {
  // Every field has a fixed width, so "2-digit" parts with one digit fail.
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!ReadDigits(text, &pos, 4, &year) || !Expect(text, &pos, '-') ||
      !ReadDigits(text, &pos, 2, &month) || !Expect(text, &pos, '-') ||
      !ReadDigits(text, &pos, 2, &day) || !Expect(text, &pos, ' ') ||
      !ReadDigits(text, &pos, 2, &hour) || !Expect(text, &pos, ':') ||
      !ReadDigits(text, &pos, 2, &minute) || !Expect(text, &pos, ':') ||
      !ReadDigits(text, &pos, 2, &second)) {
    return std::nullopt;
  }
  // These are fixed bounds only: the day is not checked against the month's length, and 60 seconds
  // is allowed.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  int32_t nanos = 0;
  // The fraction has 1 to 9 digits, scaled to nanoseconds: ".5" gives 500000000 and ".123" gives
  // 123000000; a bare "." or a tenth digit fails.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos++] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  const int sign = text[pos++] == '-' ? -1 : 1;
  int64_t oh = 0, om = 0, os = 0;
  if (!ReadDigits(text, &pos, 2, &oh)) return std::nullopt;
  // Each ":" is optional, so "+05", "+05:30" and "+05:30:15" all parse. A ":" not followed by two
  // digits fails.
  if (Expect(text, &pos, ':') && !ReadDigits(text, &pos, 2, &om)) return std::nullopt;
  if (Expect(text, &pos, ':') && !ReadDigits(text, &pos, 2, &os)) return std::nullopt;
  if (pos != text.size()) return std::nullopt;  // " BC" and the like
  // "-08" gives sign -1 and offset -28800, so seconds = local + 28800, while offset_seconds keeps
  // -28800 for the wall-clock form.
  const int64_t offset = sign * (oh * 3600 + om * 60 + os);
  const int64_t local =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  return Time{
      .seconds = local - offset, .nanos = nanos, .offset_seconds = static_cast<int32_t>(offset)};
}

}  // namespace

// Needs the braces around the text; "{}" gives an empty vector. A quoted element takes backslash
// escapes and may be empty or read "NULL" as text. An unquoted element runs to the next comma,
// must be non-empty with no brace, quote or backslash (so "{{a}}" and "{a,}" fail), and stands for
// a NULL when it reads NULL in any letter case.
std::optional<std::vector<std::optional<std::string>>> ParseTextArrayElements(
    std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::vector<std::optional<std::string>> out;
  const std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) return out;
  size_t pos = 0;
  while (true) {
    std::string element;
    if (pos < body.size() && body[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < body.size()) {
        const char c = body[pos++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next byte as it is; a backslash at the body's end makes the text
        // malformed.
        if (c == '\\') {
          if (pos >= body.size()) return std::nullopt;
          element.push_back(body[pos++]);
        } else {
          element.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
      out.push_back(std::move(element));
    } else {
      const size_t end = body.find(',', pos);
      // With no comma left, the element runs to the body's end: for body "a,b" the second pass
      // takes "b" and sets pos to 3.
      element = std::string(body.substr(pos, end == std::string_view::npos ? end : end - pos));
      pos = end == std::string_view::npos ? body.size() : end;
      if (element.empty() || element.find_first_of("{}\"\\") != std::string::npos) {
        return std::nullopt;
      }
      if (ascii::EqualFold(element, "NULL")) {
        out.emplace_back();
      } else {
        out.push_back(std::move(element));
      }
    }
    // After each element the body must end or go on with a comma, so "\"a\"b" fails at the "b".
    if (pos == body.size()) return out;
    if (body[pos++] != ',') return std::nullopt;
  }
}

namespace {

// The elements of "{a,\"b c\",\"\"}"; nothing for a malformed text or a NULL
// element.
std::optional<std::vector<std::string>> ParseTextArray(std::string_view text) {
  // A NULL element rejects the whole array, so a caller of this gets only texts.
  auto elements = ParseTextArrayElements(text);
  if (!elements) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(elements->size());
  for (std::optional<std::string>& e : *elements) {
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

// The type named in the error is "time.Time", and a NULL column gives nullopt instead of an error.
Result<std::optional<Time>> ScanOptionalTime(const Rows& rows, int index) {
  const auto text = rows.Column(index);
  if (!text) return std::nullopt;
  std::optional<Time> t = ParseTimestamp(*text);
  if (!t) return Fail(ScanError(index, *text, "time.Time"));
  return t;
}

// A NULL column gives nullopt. A malformed array, or one holding a NULL element, fails with the
// type named "[]string".
Result<std::optional<std::vector<std::string>>> ScanTextArray(const Rows& rows, int index) {
  const auto text = rows.Column(index);
  if (!text) return std::nullopt;
  auto elements = ParseTextArray(*text);
  if (!elements) return Fail(ScanError(index, *text, "[]string"));
  return elements;
}

}  // namespace rv::sql
