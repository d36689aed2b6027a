#include "base/time.h"

#include <gtest/gtest.h>

namespace rv {
namespace {

TEST(TimeTest, FormatsFractionForms) {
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
  EXPECT_EQ(*FormatRFC3339(Time{}, Fraction::kTrimmed), "0001-01-01T00:00:00Z");
  EXPECT_EQ(*FormatRFC3339(Time{0, 0, 3 * 3600}, Fraction::kNone), "1970-01-01T03:00:00+03:00");
}

TEST(TimeTest, RefusesYearsOutsideTheRange) {
  EXPECT_FALSE(FormatRFC3339(Time{Time::kZeroSeconds - 1, 0, 0}, Fraction::kGroups));
  EXPECT_FALSE(FormatRFC3339(Time{253402300800, 0, 0}, Fraction::kGroups));  // year 10000
  EXPECT_TRUE(FormatRFC3339(Time{253402300799, 0, 0}, Fraction::kGroups));
  EXPECT_FALSE(FormatRFC3339(Time{0, 1000000000, 0}, Fraction::kGroups));
}

TEST(TimeTest, ParsesOffsetsAndFractions) {
  auto t = ParseRFC3339("2024-05-06T15:53:20.25+03:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->seconds, 1715000000);
  EXPECT_EQ(t->nanos, 250000000);
  EXPECT_EQ(*FormatRFC3339(*t, Fraction::kTrimmed), "2024-05-06T15:53:20.25+03:00");
  for (const char* bad :
       {"", "2024-05-06", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-05-06T00:00:00",
        "2024-05-06T00:00:00.Z", "2024-05-06T00:00:00Zx", "2024-05-06 00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace rv
