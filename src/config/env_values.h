// Parsers of the value texts that environment variables carry: booleans,
// decimal numbers and durations, with the grammar and the error texts of the
// configuration reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rv::config {

// A signed span of time in nanoseconds (the range of int64).
using Duration = std::chrono::nanoseconds;

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False"; anything else fails with
// `strconv.ParseBool: parsing "<text>": invalid syntax`.
Result<bool> ParseBool(std::string_view text);

// A decimal integer with an optional "+" or "-" that fits in `bits` bits
// (8, 16, 32 or 64). Nothing else is allowed: no blanks, no "_", no prefix.
// Errors: `strconv.ParseInt: parsing "<text>": invalid syntax` or
// `...: value out of range`.
Result<int64_t> ParseInt(std::string_view text, int bits);
// The same for unsigned numbers, which take no sign at all.
Result<uint64_t> ParseUint(std::string_view text, int bits);
// A floating-point text (optional sign; decimal with optional exponent, a
// hexadecimal mantissa with a "p" exponent, "inf", "infinity" or "nan" in any
// case) rounded to 32 or 64 bits. A text beyond the range fails with
// "value out of range".
Result<double> ParseFloat(std::string_view text, int bits);

// An optional sign, then one or more decimal numbers, each with an optional
// fraction (".5" and "5." are numbers) and a unit among "ns", "us", "µs"
// (U+00B5), "μs" (U+03BC), "ms", "s", "m" and "h"; or a bare "0" (with an
// optional sign). Fails with `time: invalid duration "<text>"`,
// `time: missing unit in duration "<text>"` or
// `time: unknown unit "<unit>" in duration "<text>"`, also beyond the range
// of Duration.
Result<Duration> ParseDuration(std::string_view text);

// The duration's text in the form ParseDuration reads: "1h30m0s", "1.5s",
// "250ms", "0s" (units h, m, s, ms, µs, ns; a fraction of the largest unit
// below one second).
std::string FormatDuration(Duration d);

// Quotes a text the way the duration errors do: '"' and '\\' are escaped,
// every byte of a non-ASCII or control character is written as \xHH.
std::string QuoteDurationText(std::string_view text);

}  // namespace rv::config
