/*
 * Checks the byte layout of the code key and a table of window cuts. For each cut it checks the
 * lines and numbers taken, and whether a warning was logged or nothing was.
 */
#include "report/prompt/prompt_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/logger.h"
#include "support/captured_log.h"

namespace rv::report {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each line reads "line i", so every line of a window shows its own 1-based number.
std::vector<std::string> NumberedLines(int n) {
  std::vector<std::string> lines;
  for (int i = 1; i <= n; ++i) lines.push_back(Format("line %v", i));
  return lines;
}

using test_support::CapturedLog;

TEST(CodeKeyTest, PathBytesThenLineAsFourLittleEndianBytes) {
  // The 13 bytes are the 9 of the path followed by the four of 0x107, low byte first.
  constexpr std::string_view kBytes("dir/a b.c\x07\x01\x00\x00", 13);
  EXPECT_EQ(CodeKey("dir/a b.c", 0x107), XXH64(kBytes.data(), kBytes.size(), 0));
  // The line is a fixed-width suffix, so a path ending in a digit cannot
  // collide with a shorter path on another line.
  EXPECT_NE(CodeKey("a1", 2), CodeKey("a", 12));
  EXPECT_NE(CodeKey("a.c", 1), CodeKey("a.c", 2));
}

TEST(CodeWindowTest, Table) {
  // A size equal to the int64 maximum must clip to the whole file on both sides without
  // overflowing.
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int file_lines;
    uint32_t line;
    int64_t code_size;
    // A first of 0 marks a case that must give no window; last is then ignored.
    int first;  // 0: no window
    int last;
    const char* warning;  // expected in the log; nullptr: nothing logged
  };
  const Case cases[] = {
      {"middle of a 100-line file", 100, 15, 10, 5, 25, nullptr},
      {"clipped at the first line", 100, 3, 10, 1, 13, nullptr},
      {"clipped at the last line", 100, 98, 10, 88, 100, nullptr},
      {"size 0 takes the default", 100, 15, 0, 5, 25, nullptr},
      {"a negative size takes the default", 100, 15, -4, 5, 25, nullptr},
      {"a positive size is taken", 100, 15, 3, 12, 18, nullptr},
      {"size 1 on the last line", 100, 100, 1, 99, 100, nullptr},
      {"a size beyond the file in both directions", 100, 50, kHuge, 1, 100, nullptr},
      {"one-line file", 1, 1, 10, 1, 1, nullptr},
      {"line 0", 100, 0, 10, 0, 0, "No code window for f.c:0, the file has 100 lines"},
      {"past the end", 100, 101, 10, 0, 0, "No code window for f.c:101, the file has 100 lines"},
      {"past the end of a one-line file", 1, 2, 10, 0, 0,
       "No code window for f.c:2, the file has 1 lines"},
      {"an empty file has no window and no warning", 0, 1, 10, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = NumberedLines(c.file_lines);
    // A fresh capture for each case keeps one case's warning from satisfying or failing the next
    // case's check.
    CapturedLog log;
    const std::optional<CodeData> window = CutCodeWindow("f.c", lines, c.line, c.code_size);
    if (c.warning) {
      EXPECT_THAT(log.Text(), HasSubstr(c.warning));
    } else {
      EXPECT_THAT(log.Text(), IsEmpty());
    }
    if (c.first == 0) {
      EXPECT_FALSE(window.has_value());
      continue;
    }
    ASSERT_TRUE(window.has_value());
    // want leaves annotations empty, as CutCodeWindow does, and the defaulted operator== compares
    // every field.
    CodeData want;
    want.file = "f.c";
    want.location = c.line;
    for (int i = c.first; i <= c.last; ++i) {
      want.code.push_back(Format("line %v", i));
      want.lines.push_back(i);
    }
    want.code_at_line = Format("line %v", c.line);
    EXPECT_EQ(*window, want);
  }
}

}  // namespace
}  // namespace rv::report
