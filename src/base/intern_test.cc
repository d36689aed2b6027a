#include "base/intern.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace rv {
namespace {

TEST(InternTest, HashIsXXH64WithSeedZero) {
  EXPECT_EQ(TextHash(""), 0xEF46DB3751D8E999ULL);
  EXPECT_EQ(TextHash("a"), 0xD24EC4F1A98C6E5BULL);
}

TEST(InternTest, SharesEqualTextsWhileTheyLive) {
  StringPool pool;
  InternedText a1 = pool.Intern("alpha");
  InternedText a2 = pool.Intern(std::string("alp") + "ha");
  InternedText b = pool.Intern("beta");
  EXPECT_EQ(a1, a2);  // the same allocation
  EXPECT_EQ(*a1, "alpha");
  EXPECT_EQ(*b, "beta");
  EXPECT_EQ(pool.Size(), 2u);

  // The pool holds no text alive by itself.
  std::weak_ptr<const std::string> watch = a1;
  a1.reset();
  a2.reset();
  EXPECT_TRUE(watch.expired());

  // A dead entry is replaced, not added to.
  InternedText again = pool.Intern("alpha");
  EXPECT_EQ(*again, "alpha");
  EXPECT_EQ(pool.Intern("alpha"), again);
  EXPECT_EQ(pool.Size(), 2u);
}

uint64_t SameHash(std::string_view) { return 42; }

TEST(InternTest, ComparesTextsWhenHashesCollide) {
  StringPool pool(&SameHash);
  InternedText a = pool.Intern("a");
  InternedText b = pool.Intern("b");
  EXPECT_EQ(*a, "a");
  EXPECT_EQ(*b, "b");              // not the pooled "a"
  EXPECT_EQ(pool.Intern("a"), a);  // the first text keeps the entry
  EXPECT_NE(pool.Intern("b"), b);  // the second was never pooled
  EXPECT_EQ(pool.Size(), 1u);

  // Once the holder of the entry is gone, the next text takes it.
  a.reset();
  InternedText b2 = pool.Intern("b");
  EXPECT_EQ(pool.Intern("b"), b2);
  EXPECT_EQ(*pool.Intern("a"), "a");
}

TEST(InternTest, ConcurrentInternsOfOneTextAgree) {
  StringPool pool;
  constexpr int kThreads = 8, kTexts = 500;
  std::vector<std::vector<InternedText>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTexts; ++i) got[t].push_back(pool.Intern("text-" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kTexts; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*got[0][i], "text-" + std::to_string(i));
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][i], got[0][i]);
  }
}

TEST(InternTest, ProcessPoolShares) {
  InternedText a = Intern("process-wide");
  EXPECT_EQ(Intern("process-wide"), a);
  EXPECT_EQ(*Intern("other"), "other");
}

}  // namespace
}  // namespace rv
