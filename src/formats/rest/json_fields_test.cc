#include "formats/rest/json_fields.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/format.h"
#include "formats/rest/markers.h"
#include "formats/rest/projects.h"
#include "formats/rest/review_model.h"
#include "support/formats/rest_json_text.h"

namespace rv::formats {
namespace {

using testing::ReadText;
using testing::WriteText;

Time At(std::string_view text) { return *ParseRFC3339(text); }

// The three key rules, on one record that has all of them: "id" and "name"
// always written, "serial_id" and the times left out when absent (also when
// present and zero), "created_by" and "created_by_id" written as null.
// Each text also reads back into the same value.
TEST(RestJsonFieldsTest, KeyRulesWriteAndReadBack) {
  NamedEntity present_but_empty;
  present_but_empty.serial_id = 0;
  present_but_empty.created_by = "";

  NamedEntity full;
  full.id = "p1";
  full.name = "Proj";
  full.serial_id = 18446744073709551615u;
  full.time = At("2024-05-06T15:53:20.25+03:00");
  full.created_by = "ann";
  full.created_by_id = "u1";
  full.review_with_comment = true;
  full.create_time = At("2024-05-06T12:53:20Z");
  full.import_time = At("2024-05-06T12:53:20.500Z");

  struct Case {
    const char* name;
    NamedEntity value;
    std::string text;
  } cases[] = {
      {"empty", NamedEntity{},
       R"({"id":"","name":"","created_by":null,"created_by_id":null,"review_with_comment":false})"},
      {"optionals present and empty", present_but_empty,
       R"({"id":"","name":"","serial_id":0,"created_by":"","created_by_id":null,)"
       R"("review_with_comment":false})"},
      {"every field", full,
       R"({"id":"p1","name":"Proj","serial_id":18446744073709551615,)"
       R"("time":"2024-05-06T15:53:20.25+03:00","created_by":"ann","created_by_id":"u1",)"
       R"("review_with_comment":true,"createTime":"2024-05-06T12:53:20Z",)"
       R"("importTime":"2024-05-06T12:53:20.5Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteText(c.value), c.text);
    const NamedEntity back = ReadText<NamedEntity>(c.text);
    EXPECT_EQ(back, c.value);
    // The offset a time was read with is kept for writing it again.
    EXPECT_EQ(WriteText(back), c.text);
  }
}

TEST(RestJsonFieldsTest, ZeroTimeIsWrittenAsYearOne) {
  EXPECT_EQ(WriteText(CommentHistoryItem{}),
            R"({"id":"","comment_id":"","comment_ref":"","create_ts":"0001-01-01T00:00:00Z"})");
}

TEST(RestJsonFieldsTest, WritingAnUnwritableTimeFails) {
  Comment c;
  c.create_ts = Time{Time::kZeroSeconds - 1, 0, 0};  // year 0
  Result<std::string> text = ToJsonText(c);
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().Message().find("cannot write time"), std::string::npos)
      << text.error().Message();
}

// Keys match exactly, unknown keys are ignored, and missing keys or null
// leave plain fields empty, optionals absent and lists empty.
TEST(RestJsonFieldsTest, ReadingKeepsOnlyExactKnownKeys) {
  const NamedEntity e = ReadText<NamedEntity>(
      R"({"ID":"upper","Name":"upper","name":"n","extra":{"deep":[1,{"x":null}]},)"
      R"("serial_id":null,"created_by":null,"review_with_comment":null})");
  EXPECT_EQ(e.id, "");
  EXPECT_EQ(e.name, "n");
  EXPECT_FALSE(e.serial_id.has_value());
  EXPECT_FALSE(e.created_by.has_value());
  EXPECT_FALSE(e.review_with_comment);

  const Marker m = ReadText<Marker>(R"({"file":null,"tags":null,"traces":null,"line":null})");
  EXPECT_EQ(m, Marker{});
}

// A value of the wrong type, or a bad time, fails the read with an error that
// names where the value sits; nothing is thrown.
TEST(RestJsonFieldsTest, WrongTypesAreErrorsWithTheirPlace) {
  struct Case {
    const char* text;
    std::string want;  // a part of the message
  } cases[] = {
      {R"({"line":"3"})", R"(string into "line" of type uint32)"},
      {R"({"line":-1})", R"(number -1 into "line" of type uint32)"},
      {R"({"line":1.5})", R"(number 1.5 into "line")"},
      {R"({"line":4294967296})", R"(number 4294967296 into "line")"},
      {R"({"flags":true})", R"(bool into "flags")"},
      {R"({"id":5})", R"(number 5 into "id" of type string)"},
      {R"({"traces":{}})", R"(object into "traces" of type array)"},
      {R"({"optionals":[]})", R"(array into "optionals" of type object)"},
      {R"({"traces":[{"locations":[{"line":1},{"col":"x"}]}]})", R"("traces[0].locations[1].col")"},
      {R"({"comments":[{"createTs":"yesterday"}]})", R"(bad time in "comments[0].createTs")"},
      {R"({"comments":[{"createTs":12}]})",
       R"(number 12 into "comments[0].createTs" of type time)"},
      {R"([{"id":"m"}])", "array into value of type object"},
      {R"({"id":)", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Marker> m;
    EXPECT_NO_THROW(m = FromJsonText<Marker>(c.text));
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().Message().find(c.want), std::string::npos) << m.error().Message();
  }
}

// An error quotes at most the start of an input text (the parser's token,
// a time, a key of the path), however long the text is.
TEST(RestJsonFieldsTest, ErrorsQuoteTheStartOfLongTexts) {
  const std::string big(1 << 20, 'k');
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // a part of the message before the cut
  } cases[] = {
      {"unterminated text", R"({"m":{"id":")" + big, "missing closing quote; last read: '\"kkk"},
      {"bad time", R"({"m":{"comments":[{"createTs":")" + big + R"("}]}})", "cannot parse \"kkk"},
      {"long key in the path", "{\"" + big + R"(":{"line":"3"}})", "string into \"kkk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::map<std::string, Marker>> decoded =
        FromJsonText<std::map<std::string, Marker>>(c.text);
    ASSERT_FALSE(decoded.has_value());
    const std::string& message = decoded.error().Message();
    EXPECT_NE(message.find(c.want), std::string::npos) << message.substr(0, 200);
    EXPECT_NE(message.find(" bytes in all)"), std::string::npos) << message.substr(0, 200);
    EXPECT_LT(message.size(), kExcerptBytes + 200);
  }
}

TEST(RestJsonFieldsTest, NumbersReadWithinTheirRange) {
  EXPECT_EQ(ReadText<Marker>(R"({"line":4294967295})").line, 4294967295u);
  EXPECT_EQ(ReadText<NamedEntity>(R"({"serial_id":18446744073709551615})").serial_id,
            18446744073709551615u);
  Result<NamedEntity> too_big = FromJsonText<NamedEntity>(R"({"serial_id":18446744073709551616})");
  EXPECT_FALSE(too_big.has_value());  // read as a float, which no integer field takes
}

TEST(RestJsonFieldsTest, TextEscapesLikeTheServer) {
  OrderedJson j = OrderedJson::object();
  j["k<&>"] = "a<b>&c\u2028d\u2029e\xC3\xA9\n";
  j["bad"] = "x\xFFy";
  EXPECT_EQ(JsonText(j),
            "{\"k\\u003c\\u0026\\u003e\":\"a\\u003cb\\u003e\\u0026c\\u2028d\\u2029e\xC3\xA9\\n\","
            "\"bad\":\"x\xEF\xBF\xBDy\"}");
}

}  // namespace
}  // namespace rv::formats
