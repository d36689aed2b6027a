// The SQL row-list text of the server's query templates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace rv {

// One value of a SQL row list and the database type it is written as.
struct ValuesSetItem {
  using Value = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t,
                             uint16_t, uint32_t, uint64_t, float, double, std::string>;
  Value value;
  std::string db_type;  // "int", "bigint", "bool", "real", "text", "uuid", "jsonb", "timestamp"
};

// The row list " (v,v),(v,v)" of a VALUES clause, or "" for no rows. In the
// first row every value is followed by "::" and its type, so that the
// database types the whole column. Values are written by their type:
// integers in decimal, booleans as true/false, reals in the shortest decimal
// form without exponent that reads back to the same number at their width
// (NaN and the infinities as the quoted texts the database reads), texts
// between single quotes with each quote doubled. A type outside that list
// writes no value (in the first row only its cast).
//
// A value of the wrong kind for its type is a programming error of the
// caller: the process ends with "wrong integer format", "wrong floating
// point format" or a message naming the expected kind.
std::string AsValuesSetWithTypedQuotes(std::span<const std::vector<ValuesSetItem>> rows);

}  // namespace rv
