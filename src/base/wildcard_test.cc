/*
 * Checks wildcard::Match on chosen cases (empty texts, case, multi-byte and invalid UTF-8,
 * overlapping star parts, repeated stars) and on 20000 random pairs against a recursive matcher
 * that follows the rules directly.
 */
#include "base/wildcard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace rv::wildcard {
namespace {

TEST(WildcardTest, Matches) {
  const struct {
    std::string_view pattern, name;
    bool want;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"abc", "abc", true},
      {"abc", "abC", false},
      {"abc", "ab", false},
      {"a?c", "abc", true},
      {"a?c", "aжc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"?", "ж", true},
      {"?", "😀", true},
      {"??", "ж", false},
      {"?", "\xff", true},    // an invalid byte is one character
      {"??", "\xd0", false},  // a truncated sequence too
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},  // not the replacement character itself
      {"ab*ba", "aba", false},          // the parts would overlap
      {"ab*ba", "abba", true},
      {"ab*ba", "abxyzba", true},
      {"жё*ёж", "жёж", false},
      {"жё*ёж", "жёёж", true},
      {"a*?", "a", false},
      {"a*?", "ab", true},
      {"a*?", "aж", true},
      {"*?", "", false},
      {"a*", "a", true},
      {"*c", "abc", true},
      {"*c", "abd", false},
      {"*.go", "main.go", true},
      {"*.go", "main.go.txt", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXcYb", false},
      {"a*b*c", "abcbc", true},
      {"*a*a*a", "aaa", true},
      {"*a*a*a", "aab", false},
      {"**", "", true},
      {"?*?", "ж", false},
      {"?*?", "жж", true},
      {"A*", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pattern=" << c.pattern << " name=" << c.name);
    EXPECT_EQ(Match(c.pattern, c.name), c.want);
  }
}

// A direct reading of the rules: a star covers nothing, then one more
// character at a time; "?" one character; characters are decoded first.
std::vector<std::string> Chars(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = s[i];
    // Leading bits give the UTF-8 sequence length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4,
    // any other byte alone; ж is 0xD0 0xB8, and 0xD0 & 0xE0 is 0xC0, giving 2.
    size_t n = b < 0x80             ? 1
               : (b & 0xE0) == 0xC0 ? 2
               : (b & 0xF0) == 0xE0 ? 3
               : (b & 0xF8) == 0xF0 ? 4
                                    : 1;
    // The generated texts hold only whole sequences or lone 0xFF bytes.
    if (b == 0xFF) n = 1;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Whether the pattern pieces from i on cover the name pieces from j on, trying every choice, so
// its cost grows with the number of stars.
bool Reference(const std::vector<std::string>& p, size_t i, const std::vector<std::string>& n,
               size_t j) {
  if (i == p.size()) return j == n.size();
  if (p[i] == "*") {
    // Every cover length is tried, from none up to the whole rest of the name.
    for (size_t k = j; k <= n.size(); ++k) {
      if (Reference(p, i + 1, n, k)) return true;
    }
    return false;
  }
  if (j == n.size()) return false;
  return (p[i] == "?" || p[i] == n[j]) && Reference(p, i + 1, n, j + 1);
}

TEST(WildcardTest, AgreesWithADirectReadingOfTheRules) {
  // Names draw only from the first four symbols, so they hold no star or question mark, while
  // patterns use all six.
  const std::string alphabet[] = {"a", "b", "ж", "\xff", "*", "?"};
  // A fixed seed checks the same pairs on every run, so a failure repeats.
  std::mt19937 gen(7);
  auto text = [&](size_t max_len, size_t symbols) {
    std::string s;
    // Lengths run from 0 to max_len symbols, so empty texts occur; ж and 0xFF differ in byte
    // length, yet each is one symbol.
    const size_t len = gen() % (max_len + 1);
    for (size_t k = 0; k < len; ++k) s += alphabet[gen() % symbols];
    return s;
  };
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string pattern = text(6, 6);
    const std::string name = text(7, 4);
    // Both texts are split into characters first, so the reference compares whole characters as
    // Match's rules require.
    const bool want = Reference(Chars(pattern), 0, Chars(name), 0);
    ASSERT_EQ(Match(pattern, name), want) << "pattern=" << pattern << " name=" << name;
  }
}

}  // namespace
}  // namespace rv::wildcard
