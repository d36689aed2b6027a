/*
 * Parses the text forms of booleans, decimal integers, floats and durations, and formats durations
 * back into the form ParseDuration reads. Integer parsing shares ReadDigits, which reports the
 * first failing byte as either a syntax or a range error. Float parsing first checks the grammar
 * with DecimalFloatSyntax, then converts with std::from_chars and sorts range errors into overflow
 * or underflow. Every numeric error goes through NumError, and every duration error quotes its
 * text with QuoteDurationText. Durations are summed as unsigned magnitudes bounded by kBit63, so
 * the most negative int64 can still be reached.
 */
#include "config/env_values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/ascii.h"
#include "base/format.h"

namespace rv::config {
namespace {

// Builds messages like `strconv.ParseUint: parsing "65536": value out of range`; callers pass the
// whole original text, sign included.
Error NumError(std::string_view func, std::string_view text, std::string_view reason) {
  return Error(Format("strconv.%s: parsing %s: %s", func, Quote(text), reason));
}

constexpr std::string_view kSyntaxReason = "invalid syntax";
constexpr std::string_view kRangeReason = "value out of range";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits of `text` as a number of at most `bits` bits. The first
// offending byte decides: a non-digit is a syntax error, a digit that makes
// the value overflow a range error.
enum class Digits { kOk, kSyntax, kRange };
// The overflow test runs before each multiply, because n*10+d exceeds max exactly when n >
// (max-d)/10. With bits 8, max is 255: "255" passes since 25 > (255-5)/10 = 25 is false, while
// "256" fails since 25 > 24. An empty text is a syntax error.
Digits ReadDigits(std::string_view text, int bits, uint64_t* out) {
  if (text.empty()) return Digits::kSyntax;
  // Shifting a uint64 by 64 is undefined, so 64 bits and above take the type's maximum directly.
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  for (char c : text) {
    if (!IsDigit(c)) return Digits::kSyntax;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (max - d) / 10) return Digits::kRange;
    n = n * 10 + d;
  }
  *out = n;
  return Digits::kOk;
}

// Whether `s` is decimal digits with at most one ".", at least one digit,
// then an optional exponent with at least one digit.
bool DecimalFloatSyntax(std::string_view s, char exp_char, bool hex) {
  size_t i = 0;
  bool digits = false, dot = false;
  // With hex, the letters a to f count as mantissa digits, so an "e" inside a hexadecimal mantissa
  // never starts an exponent; only "p" does.
  auto is_mantissa_digit = [hex](char c) {
    return IsDigit(c) || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  };
  for (; i < s.size(); ++i) {
    if (is_mantissa_digit(s[i])) {
      digits = true;
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i == s.size()) return !hex;  // a hexadecimal mantissa needs its exponent
  // Whatever follows the mantissa must start with the exponent letter. "1.2.3" stops at its second
  // point and fails here.
  if (ascii::Lower(s[i]) != exp_char) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!IsDigit(s[i])) return false;
  return true;
}

template <typename F>
Result<double> FromChars(std::string_view orig, std::string_view body, bool neg,
                         std::chars_format fmt) {
  F v{};
  // body has its sign and any "0x" removed, because std::from_chars accepts no "+" and, in hex
  // format, no prefix; orig is kept only for the error text.
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, fmt);
  if (ec == std::errc::result_out_of_range) {
    // Overflow when the decimal exponent of the first significant digit is
    // positive; else an underflow, which rounds to zero without error.
    bool overflow = true;
    if (fmt != std::chars_format::hex) {
      size_t e = body.find_first_of("eE");
      std::string_view mant = body.substr(0, e);
      long exp = 0;
      if (e != std::string_view::npos) {
        std::string_view es = body.substr(e + 1);
        if (!es.empty() && es[0] == '+') es.remove_prefix(1);
        std::from_chars(es.data(), es.data() + es.size(), exp);
      }
      size_t dot = mant.find('.');
      std::string_view int_part = mant.substr(0, dot);
      size_t nz = int_part.find_first_not_of('0');
      if (nz != std::string_view::npos) {
        // The decimal exponent is moved to the position of the first significant digit. "1e400"
        // gives 400 + 1 = 401, an overflow, while "1e-400" gives -400 + 1 = -399, an underflow.
        exp += static_cast<long>(int_part.size() - nz);
      } else if (dot != std::string_view::npos) {
        std::string_view frac = mant.substr(dot + 1);
        size_t fnz = frac.find_first_not_of('0');
        // Leading fraction zeros lower the exponent: "0.0001e2" has three of them and gives 2 - 3
        // = -1.
        exp -= static_cast<long>(fnz == std::string_view::npos ? 0 : fnz);
      }
      overflow = exp > 0;
    } else {
      size_t p = body.find_first_of("pP");
      // A hexadecimal text counts as an overflow unless its binary exponent begins with "-".
      overflow = p != std::string_view::npos && body.substr(p + 1, 1) != "-";
    }
    // Underflow keeps the sign, so "-1e-400" yields negative zero.
    if (!overflow) return neg ? -0.0 : 0.0;
    return Fail(NumError("ParseFloat", orig, kRangeReason));
  }
  // A conversion that stops before the end of body is still a syntax error.
  if (ec != std::errc() || ptr != body.data() + body.size())
    return Fail(NumError("ParseFloat", orig, kSyntaxReason));
  // With F = float, the value has already been rounded and range-checked at 32 bits. So "1e39"
  // fails even though a double would hold it.
  const double d = static_cast<double>(v);
  return neg ? -d : d;
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
// Names are matched exactly and are case-sensitive. The micro unit has two spellings because two
// code points print alike. nanos is the unit's length in nanoseconds, up to 3.6e12 for "h".
constexpr std::array<Unit, 8> kUnits = {{
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
}};

// 2^63 is the magnitude of the most negative int64, one more than the largest positive one.
// Duration sums may reach it only when the text is negative.
constexpr uint64_t kBit63 = uint64_t{1} << 63;

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + QuoteDurationText(orig));
}

}  // namespace

Result<bool> ParseBool(std::string_view text) {
  // Only exact matches are accepted, so mixed case such as "tRUE" or surrounding blanks fail.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view w : kTrue)
    if (text == w) return true;
  for (std::string_view w : kFalse)
    if (text == w) return false;
  return Fail(NumError("ParseBool", text, kSyntaxReason));
}

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  // ParseUint takes no sign, so "+1" and "-1" reach ReadDigits unchanged and fail there as syntax
  // errors.
  uint64_t n = 0;
  switch (ReadDigits(text, bits, &n)) {
    case Digits::kOk: return n;
    case Digits::kSyntax: return Fail(NumError("ParseUint", text, kSyntaxReason));
    case Digits::kRange: break;
  }
  return Fail(NumError("ParseUint", text, kRangeReason));
}

Result<int64_t> ParseInt(std::string_view text, int bits) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t n = 0;
  // The magnitude is read against the full 64 bits and only then compared with the cutoff
  // 2^(bits-1), because a negative value may reach the cutoff itself. With bits 32 the cutoff is
  // 2147483648, which is accepted after "-" and rejected without it.
  const Digits r = ReadDigits(digits, 64, &n);
  if (r == Digits::kSyntax) return Fail(NumError("ParseInt", text, kSyntaxReason));
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (r == Digits::kRange || (!neg && n >= cutoff) || (neg && n > cutoff))
    return Fail(NumError("ParseInt", text, kRangeReason));
  // Negating in unsigned arithmetic keeps 2^63 representable, and its cast gives the most negative
  // int64.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

Result<double> ParseFloat(std::string_view text, int bits) {
  std::string_view body = text;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const double inf = std::numeric_limits<double>::infinity();
  // The infinity words are checked on the unsigned body, so they take a sign. "nan" is compared
  // with the whole text and so takes none.
  if (ascii::EqualFold(body, "inf") || ascii::EqualFold(body, "infinity")) return neg ? -inf : inf;
  if (ascii::EqualFold(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // A "0x" or "0X" prefix after the sign switches to a hexadecimal mantissa that needs a "p"
  // exponent; "0x1" alone fails the syntax check.
  bool hex = body.size() >= 2 && body[0] == '0' && ascii::Lower(body[1]) == 'x';
  if (hex) body.remove_prefix(2);
  if (!DecimalFloatSyntax(body, hex ? 'p' : 'e', hex))
    return Fail(NumError("ParseFloat", text, kSyntaxReason));
  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  // Any bits value other than 32 rounds to double.
  if (bits == 32) return FromChars<float>(text, body, neg, fmt);
  return FromChars<double>(text, body, neg, fmt);
}

std::string QuoteDurationText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Bytes below a space or above 0x7F are escaped one at a time in lowercase hex, so the micro
  // sign appears as \xc2\xb5. All other bytes pass unchanged, except the quote and the backslash,
  // which get a backslash.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Each pass of the loop consumes one number and its unit and adds its nanoseconds to total, an
// unsigned magnitude. The sign is applied once, at the end.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number that needs no unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));
    // The integer part; an overflow here is an invalid duration.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checking both before and after the multiply keeps v within 2^63. "100000000000000000000ns"
      // fails here, before any unit is read.
      if (v > kBit63 / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kBit63) return Fail(InvalidDuration(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond the precision of uint64 are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        // Once f would pass 2^63, the remaining digits are skipped without error and scale stops
        // growing, so f/scale still stands for the digits that were kept.
        if (f > (kBit63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kBit63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A number needs a digit on at least one side of the point: ".s" fails, while ".5s" and "5.s"
    // pass.
    if (!pre && !post) return Fail(InvalidDuration(orig));
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || IsDigit(s[u]))) ++u;
    if (u == 0) return Fail(Error("time: missing unit in duration " + QuoteDurationText(orig)));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits)
      if (candidate.name == unit_text) unit = &candidate;
    if (!unit)
      return Fail(Error("time: unknown unit " + QuoteDurationText(unit_text) + " in duration " +
                        QuoteDurationText(orig)));
    // For "2562048h", 2562048 is larger than 2^63 / 3600000000000 (about 2562047.79), so the text
    // fails here.
    if (v > kBit63 / unit->nanos) return Fail(InvalidDuration(orig));
    v *= unit->nanos;
    // For "1.5µs", f = 5 and scale = 10, so 5 * (1000 / 10) = 500 is added to v = 1000, giving
    // 1500ns. The product is truncated toward zero.
    if (f > 0) {
      // A double holds the fraction of the largest unit to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit->nanos) / scale));
      if (v > kBit63) return Fail(InvalidDuration(orig));
    }
    total += v;
    // The running total may reach 2^63, so that "-9223372036854775808ns" still parses.
    if (total > kBit63) return Fail(InvalidDuration(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  // A positive total of 2^63 does not fit in int64, so "9223372036854775808ns" fails here.
  if (total > kBit63 - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  const int64_t count = d.count();
  const bool neg = count < 0;
  // The magnitude is taken in unsigned arithmetic so that the most negative count, whose negation
  // overflows int64, can be formatted too.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  // Appends the integer part of v / 10^prec and the fraction without its
  // trailing zeros (and without the point when the fraction is zero).
  auto number = [](uint64_t v, int prec) {
    // number(1500, 3) gives the integer "1" and the fraction "500", which is trimmed to "1.5";
    // with prec 0 the integer is written alone.
    uint64_t pow = 1;
    for (int i = 0; i < prec; ++i) pow *= 10;
    std::string out = std::to_string(v / pow);
    std::string frac;
    uint64_t rest = v % pow;
    for (int i = 0; i < prec; ++i) {
      pow /= 10;
      frac += static_cast<char>('0' + rest / pow);
      rest %= pow;
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    return out;
  };
  std::string out = neg ? "-" : "";
  if (u == 0) return "0s";
  // Below one second a single unit is chosen by size, with 0, 3 or 6 fraction digits; 250000000
  // becomes "250ms".
  if (u < 1000000000) {
    if (u < 1000) return out + number(u, 0) + "ns";
    if (u < 1000000) return out + number(u, 3) + "\xC2\xB5s";
    return out + number(u, 6) + "ms";
  }
  const uint64_t secs = u / 1000000000;
  const uint64_t minutes = secs / 60;
  const uint64_t hours = minutes / 60;
  // Minutes are printed whenever at least one whole minute exists, so 8h shows as "8h0m0s".
  // Seconds are always printed, with up to nine fraction digits, so 90 minutes gives "1h30m0s".
  if (hours > 0) out += std::to_string(hours) + "h";
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  out += number((secs % 60) * 1000000000 + u % 1000000000, 9) + "s";
  return out;
}

}  // namespace rv::config
