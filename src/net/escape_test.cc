/*
 * Checks the escaping functions against fixed expected strings: each segment case runs through
 * EscapeSegment under a trace naming its input, then a whole path and a whole query are checked.
 */
#include "net/escape.h"

#include <gtest/gtest.h>

namespace rv::net {
namespace {

TEST(EscapeTest, SegmentsCannotChangeThePath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"p1", "p1"},           {"a b", "a%20b"},   {"a?b#c", "a%3Fb%23c"},
      {"a/b", "a%2Fb"},       {"100%", "100%25"}, {"..", "%2E%2E"},
      {".", "%2E"},           {"a..b", "a..b"},   {"-_.~", "-_.~"},
      {"\xd1\x84", "%D1%84"}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeSegment(c.in), c.want);
  }
  EXPECT_EQ(EscapePathSegments("src/a b/../x?.c"), "src/a%20b/%2E%2E/x%3F.c");
}

TEST(EscapeTest, QueryIsSortedByKeyAndEscaped) {
  // The key "empty" has no values and so adds nothing, and keys come out in ascending order, not
  // in the order given.
  Query q{{"zeta", {"1"}}, {"alpha", {"a b", "c&d=e"}}, {"mid", {"ü"}}, {"empty", {}}};
  EXPECT_EQ(EncodeQuery(q), "alpha=a+b&alpha=c%26d%3De&mid=%C3%BC&zeta=1");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace rv::net
