#include "client/login_reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rv::client {
namespace {

TEST(LoginReplyTest, TokenOfTheRecordOrTheReadersError) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> token;  // nullopt: the body does not decode
  };
  for (const Case& c : std::vector<Case>{
           {"token among other keys", R"({"user":"u","token":"tok-1","n":2})", "tok-1"},
           {"no token key", R"({"status":"ok"})", ""},
           {"empty token", R"({"token":""})", ""},
           {"not JSON", "welcome", std::nullopt},
           {"token not a text", R"({"token":5})", std::nullopt},
           {"cut short", R"({"token":"tok-1")", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = LoginReplyToken(c.body);
    if (!c.token) {
      ASSERT_FALSE(got) << *got;
      EXPECT_FALSE(got.error().Message().empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *c.token);
  }
}

}  // namespace
}  // namespace rv::client
