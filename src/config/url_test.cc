#include "config/url.h"

#include <gtest/gtest.h>

namespace rv::config {
namespace {

TEST(UrlTest, ParsesParts) {
  Result<Url> u = ParseUrl("HTTPS://us%40er:p%3Ass@Example.com:8443/a%20b/c?x=1&y=2#frag%21");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->name, "us@er");
  EXPECT_EQ(u->user->password, "p:ss");
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->raw_query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag!");
  EXPECT_EQ(u->String(), "https://us%40er:p%3Ass@Example.com:8443/a%20b/c?x=1&y=2#frag!");
  EXPECT_EQ(u->Redacted(), "https://us%40er:xxxxx@Example.com:8443/a%20b/c?x=1&y=2#frag!");
}

TEST(UrlTest, RoundTrips) {
  for (const char* text : {
           "postgres://trovi:pomel@0.0.0.0:5432/trovi",
           "http://host",
           "http://host/",
           "mailto:someone@example.com",
           "file:///etc/hosts",
           "/relative/path?q",
           "relative",
           "http://[::1]:80/x",
           "http://h/%2Fencoded",
           "http://user@h",
           "http://h?",
           "*",
       }) {
    SCOPED_TRACE(text);
    Result<Url> u = ParseUrl(text);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->String(), text);
  }
}

TEST(UrlTest, Errors) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"a:b:c/d", ""},  // "a" is a scheme: the rest is opaque
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      // The user information is never quoted: it may hold a password, and
      // so may a reason that quotes a piece of the text.
      {"http://u\"@h/", "parse \"http://h/\": net/url: invalid userinfo"},
      {"http://bob:PW@[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://ann:pa/ss@127.0.0.1:1", "parse \"http://127.0.0.1:1\": net/url: invalid userinfo"},
      {"http://ann:p#ss@h:x", "parse \"http://h:x\": invalid port \":x\" after host"},
      {"1bob:PW@x:y", "parse \"x:y\": net/url: invalid userinfo"},
      {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Url> u = ParseUrl(c.text);
    EXPECT_EQ(u ? "" : u.error().Message(), c.err);
  }
}

TEST(UrlTest, ForMessageLeavesOutTheUserInformation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://bob:PW@h:1/p?q#f", "http://h:1/p?q#f"},
      {"http://bob@h", "http://h"},
      {"http://ann:pa/ss@127.0.0.1:1", "http://127.0.0.1:1"},
      {"https://a:b@c@[::1", "https://[::1"},
      {"http://h/p@x?m=a@b#c@d", "http://h/p@x?m=a@b#c@d"},  // parses: no user information
      {"http://h:x/p@q", "http://q"},  // does not parse: "@" may end a password
      {"mailto:a@b", "mailto:a@b"},
      {"1bob:PW@x", "x"},
      {"http://h/p", "http://h/p"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UrlForMessage(text), want);
    // What is left out is where UserInfoIn says, the "@" that ends it last.
    const std::optional<UserInfoSpan> info = UserInfoIn(text);
    ASSERT_EQ(info.has_value(), text != want);
    if (info) {
      EXPECT_EQ(text[info->end - 1], '@');
      EXPECT_EQ(std::string(text.substr(0, info->begin)) + std::string(text.substr(info->end)),
                want);
    }
  }
}

TEST(UrlTest, StringOfParts) {
  Url u;
  u.scheme = "https";
  u.host = "example.com";
  u.path = "rel path?";
  EXPECT_EQ(u.String(), "https://example.com/rel%20path%3F");
  EXPECT_EQ(EscapePath("/a b/ü!$&+,;=@:"), "/a%20b/%C3%BC%21$&+,;=@:");
  Url colon;
  colon.path = "a:b";
  EXPECT_EQ(colon.String(), "./a:b");
}

}  // namespace
}  // namespace rv::config
