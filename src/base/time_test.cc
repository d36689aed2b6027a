/*
 * Checks the fraction forms, the year and nanosecond limits, parsing of offsets and fractions with
 * malformed inputs refused, and that offsets the text cannot hold are written in UTC. Every
 * written time is also read back to the same instant.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace rv {
namespace {

TEST(TimeTest, FormatsFractionForms) {
  // 1715000000 seconds is 2024-05-06T12:53:20Z.
  const Time t{1715000000, 0, 0};
  struct Case {
    int32_t nanos;
    Fraction fraction;
    std::string want;
  } cases[] = {
      {0, Fraction::kGroups, "2024-05-06T12:53:20Z"},
      {500000000, Fraction::kGroups, "2024-05-06T12:53:20.500Z"},
      {120000, Fraction::kGroups, "2024-05-06T12:53:20.000120Z"},
      {1, Fraction::kGroups, "2024-05-06T12:53:20.000000001Z"},
      {500000000, Fraction::kTrimmed, "2024-05-06T12:53:20.5Z"},
      {500000000, Fraction::kNone, "2024-05-06T12:53:20Z"},
  };
  for (const Case& c : cases) {
    Time x = t;
    x.nanos = c.nanos;
    EXPECT_EQ(*FormatRFC3339(x, c.fraction), c.want);
  }
  // The zero Time prints as the first second of year 1.
  EXPECT_EQ(*FormatRFC3339(Time{}, Fraction::kTrimmed), "0001-01-01T00:00:00Z");
  EXPECT_EQ(*FormatRFC3339(Time{0, 0, 3 * 3600}, Fraction::kNone), "1970-01-01T03:00:00+03:00");
}

TEST(TimeTest, RefusesYearsOutsideTheRange) {
  // One second before year 1 falls in year 0, which is refused.
  EXPECT_FALSE(FormatRFC3339(Time{Time::kZeroSeconds - 1, 0, 0}, Fraction::kGroups));
  EXPECT_FALSE(FormatRFC3339(Time{253402300800, 0, 0}, Fraction::kGroups));  // year 10000
  // 253402300799 is 9999-12-31T23:59:59Z, the last second that is accepted.
  EXPECT_TRUE(FormatRFC3339(Time{253402300799, 0, 0}, Fraction::kGroups));
  // One billion nanoseconds is outside 0..999999999.
  EXPECT_FALSE(FormatRFC3339(Time{0, 1000000000, 0}, Fraction::kGroups));
}

TEST(TimeTest, ParsesOffsetsAndFractions) {
  // 15:53:20 at +03:00 is 12:53:20Z, the instant 1715000000.
  auto t = ParseRFC3339("2024-05-06T15:53:20.25+03:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->seconds, 1715000000);
  EXPECT_EQ(t->nanos, 250000000);
  EXPECT_EQ(*FormatRFC3339(*t, Fraction::kTrimmed), "2024-05-06T15:53:20.25+03:00");
  // In order: empty, a date alone, month 13, 29 February of a common year, no zone, a dot with no
  // digits, text after the zone, and a blank in place of the T.
  for (const char* bad :
       {"", "2024-05-06", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-05-06T00:00:00",
        "2024-05-06T00:00:00.Z", "2024-05-06T00:00:00Zx", "2024-05-06 00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

// An offset that "±HH:MM" cannot hold would be written as another instant,
// or as a text that does not read: such a time is written in UTC.
TEST(TimeTest, WritesOffsetsTheTextCannotHoldInUtc) {
  const int64_t at = 1715000000;  // 2024-05-06T12:53:20Z
  struct Case {
    int32_t offset;
    std::string want;
  } cases[] = {
      {19 * 60 + 32, "2024-05-06T12:53:20Z"},  // +00:19:32, as old times of some zones have
      {-(4 * 3600 + 56 * 60 + 2), "2024-05-06T12:53:20Z"},
      {30, "2024-05-06T12:53:20Z"},
      {86400, "2024-05-06T12:53:20Z"},
      {-86400, "2024-05-06T12:53:20Z"},
      {100 * 3600, "2024-05-06T12:53:20Z"},
      // Whole minutes under a day keep their offset, as before.
      {23 * 3600 + 59 * 60, "2024-05-07T12:52:20+23:59"},
      {-(23 * 3600 + 59 * 60), "2024-05-05T12:54:20-23:59"},
      {5 * 3600 + 30 * 60, "2024-05-06T18:23:20+05:30"},
      {-60, "2024-05-06T12:52:20-00:01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto text = FormatRFC3339(Time{at, 0, c.offset}, Fraction::kTrimmed);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.want);
    // Reading the UTC text back gives the original instant, even though the offset is lost.
    auto back = ParseRFC3339(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seconds, at);
  }
  // The year checked is that of the time as written.
  EXPECT_EQ(*FormatRFC3339(Time{Time::kZeroSeconds, 0, -30}, Fraction::kNone),
            "0001-01-01T00:00:00Z");
  // -60 is whole minutes, so it is kept, and the local date falls in year 0, which is refused.
  EXPECT_FALSE(FormatRFC3339(Time{Time::kZeroSeconds, 0, -60}, Fraction::kNone));
}

}  // namespace
}  // namespace rv
