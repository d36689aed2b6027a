#include "engine/regex_cache.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace rv::engine {
namespace {

TEST(RegexCacheTest, OneCompilePerTrimmedText) {
  RegexCache cache;
  std::vector<Error> errors;
  const RE2* a = cache.Get("a+", &errors);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(cache.Get("  a+\t\n", &errors), a);
  EXPECT_EQ(cache.Get("\u00A0a+\u3000", &errors), a);
  EXPECT_EQ(cache.Size(), 1u);
  const RE2* b = cache.Get("a +", &errors);
  EXPECT_NE(b, a) << "inner blanks are part of the expression";
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_TRUE(errors.empty());
}

TEST(RegexCacheTest, FailuresRecordedEveryTimeAndNotCached) {
  RegexCache cache;
  std::vector<Error> errors;
  EXPECT_EQ(cache.Get(" ( ", &errors), nullptr);
  EXPECT_EQ(cache.Get("(", &errors), nullptr);
  EXPECT_EQ(cache.Size(), 0u);
  ASSERT_EQ(errors.size(), 2u);
  // The message names the text as given, then the compiler's reason.
  EXPECT_EQ(errors[0].Message().rfind("invalid regexp ' ( ', err : ", 0), 0u)
      << errors[0].Message();
  EXPECT_EQ(errors[1].Message().rfind("invalid regexp '(', err : ", 0), 0u) << errors[1].Message();
  EXPECT_GT(errors[1].Message().size(), std::string("invalid regexp '(', err : ").size());
}

// A pattern comes from the rule or from a review: the message quotes it,
// and the part the compiler names, as excerpts.
TEST(RegexCacheTest, FailuresQuoteThePatternAsAnExcerpt) {
  RegexCache cache;
  std::vector<Error> errors;
  const std::string pattern = "(" + std::string(300, 'p') + "\x01";
  EXPECT_EQ(cache.Get(pattern, &errors), nullptr);
  ASSERT_EQ(errors.size(), 1u);
  const std::string excerpt = "(" + std::string(119, 'p') + "\u2026 (302 bytes in all)";
  EXPECT_EQ(errors[0].Message(), "invalid regexp '" + excerpt + "', err : missing ): " + excerpt);
}

TEST(RegexCacheTest, DefaultSyntax) {
  RegexCache cache;
  std::vector<Error> errors;
  struct Case {
    const char* expr;
    const char* text;
    bool partial;
  };
  const Case cases[] = {
      {"\\d+", "ab12", true},     // Perl classes
      {"a.b", "a\nb", false},     // "." does not match a line break
      {"^b", "a\nb", false},      // "^" only at the start of the text
      {"a$", "a\nb", false},      // "$" only at the end
      {"src/", "a/src/b", true},  // unanchored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    const RE2* re = cache.Get(c.expr, &errors);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(RE2::PartialMatch(c.text, *re), c.partial);
  }
  // Leftmost-first: the first alternative that matches wins, not the longest.
  re2::StringPiece m;
  const RE2* alt = cache.Get("a|ab", &errors);
  ASSERT_TRUE(alt->Match("ab", 0, 2, RE2::UNANCHORED, &m, 1));
  EXPECT_EQ(m, "a");
  EXPECT_TRUE(errors.empty());
}

TEST(RegexCacheTest, TrimSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u2000x y\u200A", "x y"},
      {"\u0085x\u2028", "x"},
      {"\u200Bx", "\u200Bx"},  // ZERO WIDTH SPACE is not white space
      {"\xff x ", "\xff x"},   // an invalid byte is not white space
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(utf8::TrimSpace(in), want);
  }
}

}  // namespace
}  // namespace rv::engine
