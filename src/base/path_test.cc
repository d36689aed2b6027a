/*
 * Checks CleanPath against a table of inputs and expected results: empty input, repeated
 * separators, "." and ".." elements, and ".." at the root and past the start of a relative path.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace rv {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"a/b/../../..", ".."},
      {"/tmp//x.log", "/tmp/x.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace rv
