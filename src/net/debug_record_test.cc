/*
 * Checks how JSON content types are recognised and how standard reason phrases are looked up. It
 * then checks how ShowBody shows bodies of each type, and what FormatDebugRecord hides and keeps
 * in a whole record. Each table case names a text that must appear and a text that must not. A
 * case therefore fails both when masking is lost and when a body is wrongly shown by size.
 */
#include "net/debug_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "net/status.h"

namespace rv::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Letter case, parameters, a +json suffix and blanks around the type do not matter. Other types, a
// longer subtype, a bare suffix and an empty type are not JSON.
TEST(StatusTest, JsonContentTypes) {
  struct Case {
    std::string type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/problem+json", true},
      {" application/json ;x=y", true},
      {"text/json", false},
      {"application/jsonl", false},
      {"text/plain", false},
      {"+json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(IsJsonContentType(c.type), c.json);
  }
  EXPECT_EQ(StandardReason(204), "No Content");
  // 599 has no standard reason phrase, so the result is empty.
  EXPECT_EQ(StandardReason(599), "");
}

TEST(DebugRecordTest, BodiesShowMaskedOrBySize) {
  struct Case {
    // shown must be a substring of the result and hidden must not be. In the text row, hiding "<"
    // proves that plain text is not reduced to a size.
    std::string type, body, shown, hidden;
  } cases[] = {
      {"application/json", R"({"login":"u","password":"pw-1","nested":[{"access_token":"t-2"}]})",
       "\"login\": \"u\"", "pw-1"},
      {"application/json", R"({"nested":[{"access_token":"t-2"}]})", "*****", "t-2"},
      {"application/json", R"({"password": broken)", "malformed JSON", "broken"},
      {"application/x-www-form-urlencoded", "user=u&password=pw-3", "user=u&password=*****",
       "pw-3"},
      {"text/plain; charset=utf-8", "hello", "hello", "<"},
      // A JSON reply under a text type is masked all the same.
      {"text/plain", R"({"token":"tok-abcdef-123"})", "*****", "tok-abcdef-123"},
      {"application/octet-stream", std::string("\x00\x01\x02zz", 5), "<5 bytes>", "zz"},
      {"", "secret bytes", "<12 bytes>", "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    std::string shown = ShowBody(c.type, c.body);
    EXPECT_THAT(shown, HasSubstr(c.shown));
    // The hidden text of the octet-stream and empty-type rows would be visible if such bodies were
    // shown raw.
    EXPECT_THAT(shown, Not(HasSubstr(c.hidden)));
  }
}

// A reply of thousands of keys is shown whole: every key where it came, a
// repeated key at its first place with its last value, secrets masked at
// any level, two blanks per level.
TEST(DebugRecordTest, ManyKeyReplyIsShownInItsOwnOrder) {
  std::string body = "{";
  std::string want = "{\n";
  // Keys m102999 down to m100000 are written in descending order, so a sorted dump would not match
  // want. Key m101500 is written again at the end with an array value.
  for (int i = 2999; i >= 0; --i) {
    const std::string key = "\"m" + std::to_string(100000 + i) + "\"";
    body += key + ":" + std::to_string(i) + ",";
    // want keeps key m101500 at its first place but with the later value ["again"], indented one
    // level deeper.
    want += "  " + key + ": " + (i == 1500 ? "[\n    \"again\"\n  ]" : std::to_string(i)) + ",\n";
  }
  // session_token is masked whole, nested keys b and a stay in their written order, and the
  // password two levels down is masked.
  body += R"("m101500":["again"],"session_token":"tok-9","nested":{"b":1,"a":{"password":"pw"}}})";
  want +=
      "  \"session_token\": \"*****\",\n"
      "  \"nested\": {\n"
      "    \"b\": 1,\n"
      "    \"a\": {\n"
      "      \"password\": \"*****\"\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(ShowBody("application/json", body), want);
  // A text type gives the same masked dump, since the body is a JSON object.
  EXPECT_EQ(ShowBody("text/plain", body), want);
}

TEST(DebugRecordTest, RecordMasksHeadersQueryAndEchoedToken) {
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:9/api/x";
  // The record shows a=1 before token, in Query's own order rather than the order written here.
  req.query = {{"token", {"q-secret"}}, {"a", {"1"}}};
  req.bearer_token = "bearer-secret-123";
  // X-Api-Key is secret through "api-key". Accept is not, and it must appear as is.
  req.headers = {{"X-Api-Key", "key-secret"}, {"Accept", "*/*"}};
  req.SetJson(R"({"password":"body-secret"})");
  Response resp;
  resp.status_code = 200;
  resp.reason = "OK";
  resp.protocol = "HTTP/1.1";
  // Set-Cookie is secret through "cookie". The text/plain type makes the reply body show raw, so
  // only the token replacement hides the echoed token.
  resp.headers = {{"Set-Cookie", "sid=cookie-secret"}, {"Content-Type", "text/plain"}};
  resp.body = "you are bearer-secret-123";
  // The other Exchange fields keep their defaults: no failure, a zero received time and zero time
  // taken.
  Exchange x{.request = &req, .response = &resp};
  std::string record = FormatDebugRecord(x);
  for (const char* secret :
       {"q-secret", "bearer-secret-123", "key-secret", "body-secret", "cookie-secret"}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(record, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(record, HasSubstr("POST /api/x?a=1&token=***** HTTP/1.1"));
  EXPECT_THAT(record, HasSubstr("Host: 127.0.0.1:9"));
  EXPECT_THAT(record, HasSubstr("Authorization: *****"));
  EXPECT_THAT(record, HasSubstr("Accept: */*"));
  EXPECT_THAT(record, HasSubstr("Status: 200 OK"));
  // Every line carries the local date and time with microseconds.
  ASSERT_TRUE(record.ends_with("\n"));
  // Matches the LocalStamp format followed by a blank and the rest of the line.
  const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} .*)");
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  }
}

}  // namespace
}  // namespace rv::net
