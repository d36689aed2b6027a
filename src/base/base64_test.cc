/*
 * Checks that Base64 and DecodeBase64 invert each other on standard vectors and binary bytes, that
 * unpadded text decodes, and that malformed text is refused.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace rv {
namespace {

TEST(Base64Test, RoundTripsTheStandardVectors) {
  const struct {
    std::string data, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"ann:p:w x", "YW5uOnA6dyB4"},
               {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64(c.data), c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.data);
  }
  EXPECT_EQ(DecodeBase64("Zm8"), "fo");  // unpadded
  // Refused are a character outside the alphabet, last groups whose unused bits are set, and last
  // groups of one character.
  const char* refused[] = {"Zm-8", "AB==", "AAB=", "AB", "Zm9=", "Z", "Zm9vY"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeBase64(text).has_value());
  }
}

}  // namespace
}  // namespace rv
