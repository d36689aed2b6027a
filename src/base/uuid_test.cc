/*
 * Checks FormatUUIDv7 on fixed fields, NewUUID for its canonical shape, embedded time and order
 * over many calls, and both ValidateUUIDFormat overloads against one table.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace rv {
namespace {

// Wall-clock milliseconds since the Unix epoch, the scale of the 48-bit time field, so the test
// can bracket the time a new UUID carries.
uint64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(UuidTest, LaysOutTheVersion7Fields) {
  // The example of the version-7 layout: time 0x017F22E279B0, rand_a 0xCC3,
  // rand_b 0x18C4DC0C0C07398F.
  EXPECT_EQ(FormatUUIDv7(0x017F22E279B0, 0xCC3, 0x18C4DC0C0C07398F),
            "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  // Bits beyond each field's width do not leak into the version or variant.
  EXPECT_EQ(FormatUUIDv7(~uint64_t{0}, 0xFFFF, ~uint64_t{0}),
            "ffffffff-ffff-7fff-bfff-ffffffffffff");
  // All-zero fields leave only the version digit 7 and the variant digit 8, whose top two bits are
  // binary 10.
  EXPECT_EQ(FormatUUIDv7(0, 0, 0), "00000000-0000-7000-8000-000000000000");
}

TEST(UuidTest, NewUUIDHasTheCanonicalFormAndCurrentTime) {
  const uint64_t before = NowMs();
  auto id = NewUUID();
  const uint64_t after = NowMs();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  const std::string& s = *id;
  ASSERT_EQ(s.size(), 36u);
  for (size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    // Indices 8, 13, 18 and 23, counted from 0, are the hyphen positions 9, 14, 19 and 24 counted
    // from 1.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(s[i], '-');
    } else {
      EXPECT_TRUE((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')) << s;
    }
  }
  EXPECT_EQ(s[14], '7');
  // Index 19 starts the fourth group; its top two bits are the variant 10, so the digit can only
  // be 8, 9, a or b.
  EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
  // The first 12 digits, skipping the hyphen at index 8, are the millisecond time: 017f22e2 and
  // 79b0 give 0x017F22E279B0.
  const uint64_t ms = std::stoull(s.substr(0, 8) + s.substr(9, 4), nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after + 1);  // the fraction counter may run slightly ahead
}

TEST(UuidTest, NewUUIDsSortInCreationOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
  }
  for (size_t i = 1; i < ids.size(); ++i) {
    // Comparing the texts suffices: fixed-width lower-case hexadecimal sorts in the order of the
    // bits it encodes.
    ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
  }
}

TEST(UuidTest, ValidatesUUIDTexts) {
  const std::string canonical = "017f22e2-79b0-7cc3-98c4-dc0c0c07398f";
  const struct {
    std::vector<std::string> texts;
    bool want;
  } cases[] = {
      {{}, true},
      {{""}, true},
      {{"", canonical}, true},
      {{canonical, "017F22E2-79B0-7CC3-98C4-DC0C0C07398F"}, true},
      {{"017f22e279b07cc398c4dc0c0c07398f"}, true},
      {{"{" + canonical + "}"}, true},
      {{"urn:uuid:" + canonical}, true},
      {{"URN:Uuid:" + canonical}, true},
      {{canonical.substr(0, 35)}, false},
      {{canonical, "x"}, false},
      {{canonical + "0"}, false},
      {{"017f22e2-79b0-7cc3-98c4-dc0c0c07398g"}, false},
      {{"017f22e2_79b0-7cc3-98c4-dc0c0c07398f"}, false},
      {{"017f22e-279b0-7cc3-98c4-dc0c0c07398f"}, false},
      {{"017f22e279b07cc398c4dc0c0c07398"}, false},
      {{"017f22e279b07cc398c4dc0c0c07398z"}, false},
      {{"(" + canonical + "}"}, false},
      {{"{" + canonical + ")"}, false},
      {{"urn:uuid-" + canonical}, false},
      {{"urn:uuid:017f22e279b07cc398c4dc0c0c07398f"}, false},
      {{"{017f22e279b07cc398c4dc0c0c07398f}"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.texts));
    EXPECT_EQ(ValidateUUIDFormat(c.texts), c.want);
    const std::vector<std::string_view> views(c.texts.begin(), c.texts.end());
    EXPECT_EQ(ValidateUUIDFormat(views), c.want);
  }
}

}  // namespace
}  // namespace rv
