#include "base/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rv {
namespace {

TEST(ParallelForTest, EveryIndexOnceWithinTheWorkerBound) {
  for (size_t workers : {1u, 3u, 16u}) {
    for (size_t chunk : {1u, 7u}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, chunk " << chunk);
      std::vector<std::atomic<int>> calls(100);
      std::atomic<int> running{0}, most{0};
      ParallelFor(calls.size(), workers, chunk, [&](size_t i) {
        const int now = ++running;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++calls[i];
        --running;
      });
      for (auto& c : calls) EXPECT_EQ(c.load(), 1);
      EXPECT_LE(most.load(), static_cast<int>(workers));
    }
  }
  ParallelFor(0, 4, 1, [](size_t) { FAIL(); });
}

// Item i of the ordered-writing tests: a text of varying length that names it.
std::string Item(size_t i) { return "<" + std::to_string(i) + std::string(i % 37, '.') + ">"; }

std::string Items(size_t begin, size_t end) {
  std::string text;
  for (size_t i = begin; i < end; ++i) text += Item(i);
  return text;
}

// What a WriteInOrder run gave: the bytes in the order written, the item
// ends seen, and its result.
struct Written {
  std::string text;
  std::vector<size_t> ends;
  Result<void> result;
};

Written RunInOrder(size_t count, const OrderedWriteOptions& options,
                   const std::function<Result<void>(size_t)>& fail = {},
                   size_t fail_at_write = SIZE_MAX) {
  Written w;
  size_t writes = 0;
  w.result = WriteInOrder(
      count,
      [&](size_t i, std::string* out) -> Result<void> {
        *out += Item(i);
        // A failing item leaves what it appended: it must not be written.
        if (fail) RV_TRY(fail(i));
        return {};
      },
      [&](std::string& bytes, std::span<const size_t> ends) -> Result<void> {
        if (writes++ == fail_at_write) return Fail("write failed");
        for (size_t end : ends) w.ends.push_back(w.text.size() + end);
        w.text += std::move(bytes);
        return {};
      },
      options);
  return w;
}

TEST(WriteInOrderTest, ItemsArriveInOrderWhateverTheThreadsAndChunks) {
  for (size_t count : {0u, 1u, 63u, 511u, 5000u}) {
    for (size_t workers : {0u, 1u, 5u}) {
      for (size_t window : {0u, 1u, 3u}) {
        SCOPED_TRACE(::testing::Message()
                     << count << " items, " << workers << " workers, window " << window);
        const Written w = RunInOrder(
            count, {.workers = workers, .parallel_from = 0, .chunk_bytes = 300, .window = window});
        ASSERT_TRUE(w.result);
        EXPECT_EQ(w.text, Items(0, count));
        ASSERT_EQ(w.ends.size(), count);
        for (size_t i = 0, end = 0; i < count; ++i) {
          end += Item(i).size();
          ASSERT_EQ(w.ends[i], end) << i;
        }
      }
    }
  }
}

TEST(WriteInOrderTest, TheFirstFailureInItemOrderEndsTheRun) {
  const size_t kCount = 6000;
  for (size_t workers : {0u, 4u}) {
    SCOPED_TRACE(workers);
    const OrderedWriteOptions options = {
        .workers = workers, .parallel_from = 0, .chunk_bytes = 500};
    // Items 4000 and 2500 fail: the items before 2500 are written, and 2500's
    // error is the result.
    const Written item = RunInOrder(kCount, options, [](size_t i) -> Result<void> {
      if (i == 4000 || i == 2500) return Fail("item " + std::to_string(i) + " failed");
      return {};
    });
    ASSERT_FALSE(item.result);
    EXPECT_EQ(item.result.error().Message(), "item 2500 failed");
    EXPECT_EQ(item.text, Items(0, 2500));
    // The first item failing: nothing is written.
    const Written first =
        RunInOrder(kCount, options, [](size_t) -> Result<void> { return Fail("no items"); });
    ASSERT_FALSE(first.result);
    EXPECT_EQ(first.text, "");
    // A failed write is the result, and nothing is written after it.
    const Written write = RunInOrder(kCount, options, {}, 3);
    ASSERT_FALSE(write.result);
    EXPECT_EQ(write.result.error().Message(), "write failed");
    EXPECT_LT(write.text.size(), Items(0, kCount).size());
    EXPECT_EQ(write.text, Items(0, write.ends.size()));
  }
}

// The workers stay within the window: while the first chunk is held up,
// no more than `window` chunks are serialised.
TEST(WriteInOrderTest, TheWindowBoundsTheWorkAhead) {
  std::atomic<size_t> appended{0};
  size_t most_ahead = 0;
  bool first = true;
  ASSERT_TRUE(WriteInOrder(
      20000,
      [&](size_t i, std::string* out) -> Result<void> {
        ++appended;
        *out += Item(i);
        return {};
      },
      [&](std::string&, std::span<const size_t> ends) -> Result<void> {
        if (first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        first = false;
        most_ahead = std::max(most_ahead, appended.load());
        appended -= ends.size();
        return {};
      },
      {.workers = 4, .parallel_from = 0, .chunk_bytes = 1, .window = 3}));
  // Chunks of at most 64 items (the first ones; later ones follow the
  // one-byte aim at their least, 16 items).
  EXPECT_LE(most_ahead, 3u * 64u);
}

// The first failing index's error whatever the threads, short lists and
// long ones; every index is checked when none fails.
TEST(FirstFailureTest, TheFirstFailingIndexInOrderWins) {
  const struct {
    const char* name;
    size_t count;
    std::vector<size_t> failing;
  } cases[] = {
      {"none of a long list", 5000, {}},
      {"short list", 100, {70, 20}},
      {"first item", 5000, {0}},
      {"several in a long list", 5000, {4999, 3100, 1234, 4000}},
      {"empty", 0, {}},
  };
  for (const auto& c : cases) {
    for (size_t workers : {0u, 1u, 3u, 7u}) {
      SCOPED_TRACE(std::string(c.name) + " workers " + std::to_string(workers));
      std::atomic<size_t> calls = 0;
      const Result<void> r = FirstFailure(
          c.count,
          [&](size_t i) -> Result<void> {
            ++calls;
            for (size_t f : c.failing) {
              if (f == i) return Fail(Error("bad " + std::to_string(i)));
            }
            return {};
          },
          workers);
      if (c.failing.empty()) {
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(calls.load(), c.count);
        continue;
      }
      ASSERT_FALSE(r.has_value());
      size_t first = c.failing[0];
      for (size_t f : c.failing) first = std::min(first, f);
      EXPECT_EQ(r.error().Message(), "bad " + std::to_string(first));
    }
  }
}

}  // namespace
}  // namespace rv
