#include "client/file_lists.h"

#include <gtest/gtest.h>

namespace rv::client {
namespace {

TEST(FilesModeTest, StrategyAndTriagedFlags) {
  struct Case {
    const char* mode;
    const char* strategy;
    bool triaged_v1;
    bool triaged_v2;
  };
  const Case cases[] = {
      {"", "", false, false},
      {"suffix", "suffix", false, false},
      {"suffix;triaged_v2", "suffix", false, true},
      {"med;triaged_v2,triaged_v1", "med", true, true},
      {";triaged_v1", "", true, false},
      // Three parts or more: no flags at all.
      {"a;triaged_v1;c", "a", false, false},
      {"a;b;c", "a", false, false},
      // Elements are compared exactly: a blank or another case sets nothing.
      {"x; triaged_v1", "x", false, false},
      {"x;TRIAGED_V1,triaged_v2 ", "x", false, false},
      {"x;foo,,triaged_v1", "x", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const FilesMode m = ParseFilesMode(c.mode);
    EXPECT_EQ(m.strategy, c.strategy);
    EXPECT_EQ(m.triaged[0], c.triaged_v1);
    EXPECT_EQ(m.triaged[1], c.triaged_v2);
  }
}

TEST(FileListTextTest, NumberedLinesWithoutFinalLineFeed) {
  EXPECT_EQ(FileListText({}), "");
  EXPECT_EQ(FileListText({""}), "1\t");
  EXPECT_EQ(FileListText({"", "a.c", "dir/b.c"}), "1\t\n2\ta.c\n3\tdir/b.c");
}

TEST(FilesDiffTextTest, SectionsNumberedOnTheirOwn) {
  engine::FilesDiff diff;
  diff.similar = {
      {.score = engine::kIdenticalPathsScore, .v1 = "same.c", .v2 = "same.c"},
      {.score = 6, .v1 = "src/a/b/x.c", .v2 = "b/x.c"},
      {.score = engine::kIdenticalPathsScore, .v1 = "z.h", .v2 = "z.h"},
      {.score = 2, .v1 = "a/b/x.c", .v2 = "b/x.c"},
  };
  diff.multiple_v2 = {{"b/x.c", {"a/b/x.c"}}, {"c.c", {"p/c.c", "q/c.c"}}};
  diff.only_v1 = {"one.c", "two.c"};
  diff.only_v2 = {"three.c"};
  EXPECT_EQ(FilesDiffText(diff),
            "1. BEST MATCH\n"
            "1\tsame.c\n"
            "2\tz.h\n"
            "2. MATCHED\n"
            "1\t6.00\n\tsrc/a/b/x.c\n\tb/x.c\n\n"
            "2\t2.00\n\ta/b/x.c\n\tb/x.c\n\n"
            "2.1. MULTIPLE MATCHES OF V2\n"
            "1\tb/x.c\n\ta/b/x.c\n"
            "2\tc.c\n\tp/c.c\n\tq/c.c\n"
            "3. ONLY V1\n"
            "1\tone.c\n"
            "2\ttwo.c\n"
            "4. ONLY V2\n"
            "1\tthree.c\n");
  // A score just below identity is a match, not a best match.
  engine::FilesDiff near;
  near.similar = {{.score = 0x1p63 - 1024, .v1 = "a", .v2 = "b"}};
  EXPECT_TRUE(FilesDiffText(near).starts_with("1. BEST MATCH\n2. MATCHED\n1\t"));
  EXPECT_EQ(FilesDiffText({}),
            "1. BEST MATCH\n2. MATCHED\n2.1. MULTIPLE MATCHES OF V2\n3. ONLY V1\n4. ONLY V2\n");
}

}  // namespace
}  // namespace rv::client
