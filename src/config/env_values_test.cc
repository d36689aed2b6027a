/*
 * Table-driven tests pin the exact accepted forms and error texts of the value parsers, their 32-
 * and 64-bit range limits, and the sign, fraction and unit rules of durations. The formatting test
 * parses each expected text back, so every FormatDuration output in its table is also checked as
 * valid ParseDuration input.
 */
#include "config/env_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace rv::config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Maps success to an empty message, so one equality checks both success and the exact error text.
std::string ErrorOf(const auto& result) { return result ? "" : result.error().Message(); }

TEST(ParseBoolTest, TwelveWordsAndNothingElse) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(w);
    ASSERT_TRUE(ParseBool(w).has_value());
    EXPECT_TRUE(*ParseBool(w));
  }
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(w);
    ASSERT_TRUE(ParseBool(w).has_value());
    EXPECT_FALSE(*ParseBool(w));
  }
  // Near misses: a mixed case, a leading blank, an empty text, a digit other than 0 or 1 and other
  // common words must all be rejected.
  for (const char* w : {"yes", "no", "tRUE", "on", "", " true", "2"}) {
    SCOPED_TRACE(w);
    EXPECT_FALSE(ParseBool(w).has_value());
  }
  EXPECT_EQ(ErrorOf(ParseBool("yes")), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

// The cases cover both 32-bit limits, and a text whose overflow comes before its bad trailing
// byte, which must report a range error rather than a syntax error.
TEST(ParseIntTest, SignsRangesAndSyntax) {
  struct Case {
    std::string text;
    int bits;
    int64_t want;
    std::string err;  // "" when the text parses
  } cases[] = {
      {"42", 32, 42, ""},
      {"+42", 32, 42, ""},
      {"-42", 32, -42, ""},
      {"007", 32, 7, ""},
      {"-0", 32, 0, ""},
      {"2147483647", 32, 2147483647, ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"2147483648", 32, 0, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"-2147483649", 32, 0, "strconv.ParseInt: parsing \"-2147483649\": value out of range"},
      {"9223372036854775807", 64, 9223372036854775807LL, ""},
      {"99999999999999999999x", 64, 0,
       "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
      {"", 32, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"+", 32, 0, "strconv.ParseInt: parsing \"+\": invalid syntax"},
      {" 1", 32, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1_000", 32, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"0x10", 32, 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"--1", 32, 0, "strconv.ParseInt: parsing \"--1\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = ParseInt(c.text, c.bits);
    EXPECT_EQ(ErrorOf(got), c.err);
    // The value is compared only on success; a failure is checked by its error text alone.
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Either sign is a syntax error, and the 16-bit and 64-bit limits are each tested one past the
// edge.
TEST(ParseUintTest, NoSignAtAll) {
  struct Case {
    std::string text;
    int bits;
    uint64_t want;
    std::string err;
  } cases[] = {
      {"65535", 16, 65535, ""},
      {"0", 16, 0, ""},
      {"65536", 16, 0, "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"+1", 16, 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"-1", 16, 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"18446744073709551615", 64, 18446744073709551615ULL, ""},
      {"18446744073709551616", 64, 0,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"4294967295", 32, 4294967295ULL, ""},
      {"1 ", 32, 0, "strconv.ParseUint: parsing \"1 \": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<uint64_t> got = ParseUint(c.text, c.bits);
    EXPECT_EQ(ErrorOf(got), c.err);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Covers both mantissa forms, a bare leading or trailing point, underflow to zero for "1e-400" and
// overflow for "1e400". "0x1" fails because a hexadecimal mantissa needs a "p" exponent.
TEST(ParseFloatTest, Forms) {
  struct Case {
    std::string text;
    double want;
    bool ok;
  } cases[] = {
      {"1.5", 1.5, true},       {"+1e3", 1000, true}, {".5", 0.5, true},    {"5.", 5, true},
      {"-2.5E-1", -0.25, true}, {"0x1p4", 16, true},  {"0x1.8p1", 3, true}, {"1e-400", 0, true},
      {"0x1", 0, false},        {"1e", 0, false},     {"", 0, false},       {".", 0, false},
      {"1.2.3", 0, false},      {" 1", 0, false},     {"1e400", 0, false},  {"1_0", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<double> got = ParseFloat(c.text, 64);
    // ASSERT ends the case before the value is read, and the error text is printed when success
    // differs from the table.
    ASSERT_EQ(got.has_value(), c.ok) << ErrorOf(got);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(ErrorOf(ParseFloat("1e400", 64)),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  // These digits fit a double but not a float, so the 32-bit range is tested apart from the 64-bit
  // one.
  EXPECT_EQ(ErrorOf(ParseFloat("1e39", 32)),
            "strconv.ParseFloat: parsing \"1e39\": value out of range");
  EXPECT_TRUE(std::isinf(*ParseFloat("-Infinity", 64)));
  EXPECT_TRUE(std::isinf(*ParseFloat("inf", 64)));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN", 64)));
}

// The last three cases sit at both ends of int64; the last one reaches the maximum through hours,
// minutes and a nine-digit fraction.
TEST(ParseDurationTest, Grammar) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string text;
    Duration want;
  } cases[] = {
      {".5s", milliseconds(500)},
      {"1h30m", minutes(90)},
      {"-1.5h", -minutes(90)},
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"8h", hours(8)},
      {"+5s", seconds(5)},
      {"5.s", seconds(5)},
      {"1.5\xC2\xB5s", nanoseconds(1500)},  // micro sign
      {"3\xCE\xBCs", microseconds(3)},      // Greek mu
      {"2us", microseconds(2)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"1.000000001s", nanoseconds(1000000001)},
      {"0.5h", minutes(30)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

// The cases cover unknown units and units with a trailing blank, a missing unit, an empty number,
// overflow in the integer part, overflow in the unit multiply, a total of exactly 2^63, and the
// \xHH escapes of non-ASCII bytes.
TEST(ParseDurationTest, Errors) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"1", "time: missing unit in duration \"1\""},
      {"10", "time: missing unit in duration \"10\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"100000000000000000000ns", "time: invalid duration \"100000000000000000000ns\""},
      {"1\xC2\xB5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorOf(ParseDuration(c.text)), c.err);
  }
}

// Includes the most negative duration, whose magnitude can only be printed through the unsigned
// path.
TEST(FormatDurationTest, ReadableAgain) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(61), "1m1s"},
      {minutes(90), "1h30m0s"},
      {hours(8), "8h0m0s"},
      {-minutes(90), "-1h30m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Each expected text must parse back to the same count, so the table also pins the round trip.
    EXPECT_EQ(ParseDuration(c.want)->count(), c.d.count());
  }
}

}  // namespace
}  // namespace rv::config
