/*
 * Turns rows of typed values into the text of a SQL VALUES row list. AsValuesSetWithTypedQuotes
 * walks the rows and hands each item to AppendValue, which picks a writer by the item's database
 * type name and then checks that the variant holds a matching kind. Any mismatch between the type
 * name and the value kind ends the process through Unrecoverable or WrongKind instead of returning
 * an error.
 */
#include "server/rest/values_set.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "base/io.h"

namespace rv {
namespace {

// A malformed value here is a programming fault in the statement texts.
[[noreturn]] void Unrecoverable(std::string_view message) { DieAbort(message); }

// Indexes by the variant's alternative number, so the thirteen names must stay in the order of the
// alternatives of ValuesSetItem::Value; an int32_t value has index 4 and gives "int32".
constexpr const char* KindName(const ValuesSetItem::Value& v) {
  constexpr const char* kNames[] = {"nil",     "bool",    "int8",   "int16",  "int32",
                                    "int64",   "uint8",   "uint16", "uint32", "uint64",
                                    "float32", "float64", "string"};
  return kNames[v.index()];
}

// Produces messages such as "wrong value kind: want bool, have int32" for the value 1 under the
// type "bool".
[[noreturn]] void WrongKind(const ValuesSetItem::Value& v, std::string_view want) {
  Unrecoverable(std::string("wrong value kind: want ") + std::string(want) + ", have " +
                KindName(v));
}

template <typename T>
void AppendNumber(std::string& out, T v, std::chars_format format) {
  char buf[512];  // enough for the fixed form of any double
  // With a format but no precision, to_chars writes the shortest digits that read back to the same
  // value at T's width, so 1.0f/3.0f gives "0.33333334" and 1e21 in fixed form gives 22 digits.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
  if (ec != std::errc()) Unrecoverable("wrong floating point format");
  out.append(buf, end);
}

template <typename T>
void AppendReal(std::string& out, T v) {
  // NaN and the infinities have no fixed decimal form, so they are written as quoted texts
  // instead.
  if (std::isnan(v)) {
    out += "'NaN'";
  } else if (std::isinf(v)) {
    out += v > 0 ? "'Infinity'" : "'-Infinity'";
  } else {
    AppendNumber(out, v, std::chars_format::fixed);
  }
}

void AppendInteger(std::string& out, int64_t v) {
  // The longest int64_t, "-9223372036854775808", is 20 characters, so 24 bytes always hold it.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendValue(std::string& out, const ValuesSetItem& item) {
  const auto& v = item.value;
  const std::string_view type = item.db_type;
  // Only signed integer kinds are accepted; smaller ones widen to int64_t, and unsigned kinds,
  // doubles or strings under "int" or "bigint" end the process.
  if (type == "int" || type == "bigint") {
    if (const auto* p = std::get_if<int8_t>(&v)) return AppendInteger(out, *p);
    if (const auto* p = std::get_if<int16_t>(&v)) return AppendInteger(out, *p);
    if (const auto* p = std::get_if<int32_t>(&v)) return AppendInteger(out, *p);
    if (const auto* p = std::get_if<int64_t>(&v)) return AppendInteger(out, *p);
    Unrecoverable("wrong integer format");
  }
  if (type == "bool") {
    const auto* p = std::get_if<bool>(&v);
    if (p == nullptr) WrongKind(v, "bool");
    out += *p ? "true" : "false";
    return;
  }
  if (type == "real") {
    if (const auto* p = std::get_if<float>(&v)) return AppendReal(out, *p);
    if (const auto* p = std::get_if<double>(&v)) return AppendReal(out, *p);
    Unrecoverable("wrong floating point format");
  }
  if (type == "text" || type == "uuid" || type == "jsonb" || type == "timestamp") {
    const auto* p = std::get_if<std::string>(&v);
    if (p == nullptr) WrongKind(v, "string");
    // Each single quote is doubled inside the quotes, so it's becomes 'it''s'; every other byte is
    // copied unchanged.
    out.push_back('\'');
    for (char c : *p) {
      if (c == '\'') out.push_back('\'');
      out.push_back(c);
    }
    out.push_back('\'');
  }
}

}  // namespace

std::string AsValuesSetWithTypedQuotes(std::span<const std::vector<ValuesSetItem>> rows) {
  if (rows.empty()) return "";
  std::string out = " (";
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += "),(";
    for (size_t i = 0; i < rows[r].size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendValue(out, rows[r][i]);
      if (r == 0) {
        out += "::";
        out += rows[r][i].db_type;
      }
    }
  }
  out.push_back(')');
  return out;
}

}  // namespace rv
