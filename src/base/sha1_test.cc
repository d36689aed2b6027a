/*
 * Checks that StringsToSHA1 digests the concatenation of its texts through all three overloads,
 * that a SharedHashBuffs starts over after Reset, and that concurrent callers on different threads
 * get correct digests. kEmpty, kAbc and kFox are the expected digests of no bytes, "abc" and the
 * fox sentence.
 */
#include "base/sha1.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace rv {
namespace {

constexpr std::string_view kEmpty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr std::string_view kAbc = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr std::string_view kFox = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";

// Empty pieces and different splits of the same bytes must give the same digest, and each case is
// checked through both the string and the string_view span.
TEST(Sha1Test, DigestsTheConcatenation) {
  const struct {
    std::vector<std::string> texts;
    std::string_view want;
  } cases[] = {
      {{}, kEmpty},
      {{""}, kEmpty},
      {{"abc"}, kAbc},
      {{"ab", "c"}, kAbc},
      {{"", "a", "", "bc", ""}, kAbc},
      {{"The quick brown fox ", "jumps over the lazy dog"}, kFox},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.texts));
    EXPECT_EQ(StringsToSHA1(c.texts), c.want);
    const std::vector<std::string_view> views(c.texts.begin(), c.texts.end());
    EXPECT_EQ(StringsToSHA1(views), c.want);
  }
  // These go through the initializer_list overload, including an empty list.
  EXPECT_EQ(StringsToSHA1({"ab", "c"}), kAbc);
  EXPECT_EQ(StringsToSHA1({}), kEmpty);
}

TEST(Sha1Test, StateStartsOverOnReset) {
  SharedHashBuffs h;
  ASSERT_TRUE(h.Reset());
  EXPECT_EQ(h.Write("ab").value_or(0), 2u);
  ASSERT_TRUE(h.Write("c"));
  EXPECT_EQ(h.HexString().value_or(""), kAbc);
  ASSERT_TRUE(h.Reset());
  // A Reset with no Write after a finished digest must give the digest of no bytes, so nothing of
  // "abc" survives.
  EXPECT_EQ(h.HexString().value_or(""), kEmpty);
}

// Eight threads each hash 2000 times. If they shared a state, their inputs would mix and produce
// wrong digests, which are counted per thread.
TEST(Sha1Test, ThreadsDoNotShareState) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        // The parity of t + i means neighbouring threads hash different texts at the same step.
        const bool fox = (t + i) % 2 == 0;
        const std::string got =
            fox ? StringsToSHA1({"The quick brown fox jumps", " over the lazy dog"})
                : StringsToSHA1({"a", "b", "c"});
        if (got != (fox ? kFox : kAbc)) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace rv
