#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace rv
