#include "base/bounded_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rv {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// levels arrays, one inside the other.
std::string Arrays(int levels) { return Repeat("[", levels) + Repeat("]", levels); }
// levels objects, each the value of the key "k" of the one around it.
std::string Objects(int levels) {
  return Repeat(R"({"k":)", levels - 1) + "{}" + Repeat("}", levels - 1);
}

// What the library's own parser makes of a text, or its message.
template <typename BasicJson>
std::string LibraryParse(std::string_view text) {
  try {
    return BasicJson::parse(text).dump();
  } catch (const typename BasicJson::exception& e) {
    return e.what();
  }
}

template <typename BasicJson>
std::string BoundedParse(std::string_view text) {
  Result<BasicJson> value = ParseBoundedJson<BasicJson>(text);
  return value ? value->dump() : value.error().Message();
}

TEST(BoundedJsonTest, NestingUpToTheLimitIsKept) {
  const std::string at_limit = Arrays(kMaxJsonNesting);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"arrays at the limit", at_limit},
      {"objects at the limit", Objects(kMaxJsonNesting)},
      {"arrays and objects at the limit",
       Repeat(R"([{"a":)", kMaxJsonNesting / 2) + "0" + Repeat("}]", kMaxJsonNesting / 2)},
      // Closing a level gives it back: siblings at the limit, one after the
      // other, and many shallow siblings.
      {"siblings at the limit",
       "[" + Arrays(kMaxJsonNesting - 1) + "," + Arrays(kMaxJsonNesting - 1) + "]"},
      {"objects as siblings at the limit",
       R"({"a":)" + Objects(kMaxJsonNesting - 1) + R"(,"b":)" + Objects(kMaxJsonNesting - 1) + "}"},
      {"many shallow siblings", "[" + Repeat("[{}],", 5000) + "[]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoundedParse<json>(c.text), LibraryParse<json>(c.text));
    EXPECT_EQ(BoundedParse<ordered_json>(c.text), LibraryParse<ordered_json>(c.text));
  }
}

TEST(BoundedJsonTest, OneLevelPastTheLimitIsRefused) {
  const std::string message = "nested deeper than 256 levels";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"arrays", Arrays(kMaxJsonNesting + 1)},
      {"objects", Objects(kMaxJsonNesting + 1)},
      {"after a sibling at the limit",
       "[" + Arrays(kMaxJsonNesting - 1) + "," + Arrays(kMaxJsonNesting) + "]"},
      {"200,000 arrays", Arrays(200000)},
      {"200,000 objects", Objects(200000)},
      // Refused as soon as the limit is passed, whatever follows.
      {"200,000 arrays never closed", Repeat("[", 200000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoundedParse<json>(c.text), message);
    EXPECT_EQ(BoundedParse<ordered_json>(c.text), message);
  }
}

// Whatever the depth, the value or the failure is the library parser's own.
TEST(BoundedJsonTest, ValuesAndErrorsAreThoseOfTheLibrary) {
  const char* cases[] = {
      R"({"b":1,"a":[true,false,null],"b":2})",  // the last of a repeated key wins
      R"([18446744073709551615,-9223372036854775808,1.5e300,0.1,-0])",
      R"({"text":"\u00e9\ud83d\ude00\n\"","":{}})",
      "  \"just a text\"\r\n",
      "",
      "[1,",
      "[] x",
      R"({"a" 1})",
      "[\"\x01\"]",
      "[1e999]",
      "[01]",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(BoundedParse<json>(text), LibraryParse<json>(text));
    EXPECT_EQ(BoundedParse<ordered_json>(text), LibraryParse<ordered_json>(text));
  }
}

// The token the parser quotes is an excerpt: cut when long, a byte that is
// no part of a character escaped, and without the start of a character
// the parser stopped inside, which the text holds whole.
TEST(BoundedJsonTest, ErrorsQuoteTheTokenAsAnExcerpt) {
  const std::string big(1 << 20, 'k');
  const std::string at = "[json.exception.parse_error.101] parse error at line 1, column ";
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"a text of 1 MB never closed", "\"" + big,
       at +
           "1048578: syntax error while parsing value - invalid string: missing closing "
           "quote; last read: '\"" +
           std::string(119, 'k') + "\u2026 (1048577 bytes in all)'"},
      {"a byte no character starts with", "\xff",
       at + "1: syntax error while parsing value - invalid literal; last read: '\\xff'"},
      {"a character cut short in a text", "\"a\xE2\x82\"",
       at + "5: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last "
            "read: '\"a\\xe2\\x82\"'"},
      {"the first byte of a character where a value starts", "[\u00E9]",
       at + "2: syntax error while parsing value - invalid literal; last read: '['"},
      {"a number of 1 MB out of range", "[1" + std::string(1 << 20, '0') + "]",
       "[json.exception.out_of_range.406] number overflow parsing '1" + std::string(119, '0') +
           "\u2026 (1048577 bytes in all)'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoundedParse<json>(c.text), c.message);
    EXPECT_EQ(BoundedParse<ordered_json>(c.text), c.message);
  }
}

// A text the parser refuses as malformed says where it stopped: the bytes
// taken and the token it quotes as read last, a number's own bytes for a
// number out of range. A text that parses, or is refused for its depth,
// leaves that unset.
TEST(BoundedJsonTest, ParseTellsWhereTheParserStopped) {
  const struct {
    const char* name;
    std::string text;
    std::optional<JsonParseStop> stop;
  } cases[] = {
      {"number out of range", R"({"a": [1, 1e400]})", JsonParseStop{.read = 15, .token = "1e400"}},
      {"negative number out of range", "[\n-1e999]", JsonParseStop{.read = 8, .token = "-1e999"}},
      // A literal is quoted with what was read since the last number or text.
      {"bad literal", "[1, tru]", JsonParseStop{.read = 8, .token = "1, tru]"}},
      {"cut text", R"(["ab)", JsonParseStop{.read = 5, .token = R"("ab)"}},
      {"parses", R"({"a": [1, 1e300]})", std::nullopt},
      {"too deep", Arrays(kMaxJsonNesting + 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<JsonParseStop> stop;
    (void)ParseBoundedJson<json>(c.text, &stop);
    ASSERT_EQ(stop.has_value(), c.stop.has_value());
    if (!stop) continue;
    EXPECT_EQ(stop->read, c.stop->read);
    EXPECT_EQ(stop->token, c.stop->token);
  }
}

// The check refuses exactly the texts the bounded parse refuses for their
// depth, malformed or not, and lets every other text through.
TEST(BoundedJsonTest, CheckRefusesWhatTheParseRefusesForDepth) {
  const std::string too_deep = "nested deeper than 256 levels";
  const std::string texts[] = {
      Arrays(kMaxJsonNesting),
      Objects(kMaxJsonNesting),
      "[" + Arrays(kMaxJsonNesting - 1) + "," + Arrays(kMaxJsonNesting - 1) + "]",
      "[" + Repeat("[{}],", 5000) + "[]]",
      Arrays(kMaxJsonNesting + 1),
      Objects(kMaxJsonNesting + 1),
      "[" + Arrays(kMaxJsonNesting - 1) + "," + Arrays(kMaxJsonNesting) + "]",
      Arrays(200000),
      Repeat("[", 200000),
      // Malformed before the limit is passed, and after.
      "[1," + Arrays(kMaxJsonNesting + 1),
      Arrays(kMaxJsonNesting) + " x",
      Repeat("[", kMaxJsonNesting + 1) + "1,,",
      "",
      R"({"a" 1})",
      "\xff",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const std::string parsed = BoundedParse<json>(text);
    const Result<void> checked = CheckJsonNesting(text);
    if (parsed == too_deep) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), too_deep);
    } else {
      EXPECT_TRUE(checked) << checked.error().Message();
    }
  }
}

}  // namespace
}  // namespace rv
