#include "base/ascii.h"

#include <gtest/gtest.h>

namespace rv::ascii {
namespace {

TEST(AsciiTest, LowerMapsOnlyAsciiCapitals) {
  EXPECT_EQ(Lower("Content-TYPE: Az@[`{"), "content-type: az@[`{");
  // UTF-8 and other high bytes pass through: "ÄÖ" stays as it is.
  EXPECT_EQ(Lower("\xC3\x84\xC3\x96X\xFF"), "\xC3\x84\xC3\x96x\xFF");
  EXPECT_EQ(Lower('Q'), 'q');
  EXPECT_EQ(Lower('\xC4'), '\xC4');
}

TEST(AsciiTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"JSON", "json", true},   {"Json", "jSoN", true}, {"", "", true},
      {"json", "jsonx", false}, {"@", "`", false},      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

// Each trim removes exactly its own set of bytes, at both ends only.
TEST(AsciiTest, TrimsDifferOnlyInTheirSets) {
  struct Case {
    std::string_view text, space, blank_tab_cr_lf, blank_tab;
  } cases[] = {
      {" \t\r\nv\n", "v", "v", "\r\nv\n"},
      {"\vv\f", "v", "\vv\f", "\vv\f"},
      {" \t ", "", "", ""},
      {"", "", "", ""},
      {"\t a b \t", "a b", "a b", "a b"},
      {"\xC2\xA0x ", "\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x"},  // U+00A0 is not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(TrimSpace(c.text), c.space);
    EXPECT_EQ(TrimBlankTabCrLf(c.text), c.blank_tab_cr_lf);
    EXPECT_EQ(TrimBlankTab(c.text), c.blank_tab);
  }
}

}  // namespace
}  // namespace rv::ascii
