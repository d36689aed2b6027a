#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"

namespace rv {
namespace {

using std::chrono::milliseconds;

TEST(HelpersTest, AtMostCountRunAtOnceAndJoinWaitsForThoseThatStarted) {
  std::atomic<int> running{0}, most{0}, ran{0};
  Helpers helpers(3, [&] {
    const int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(milliseconds(20));
    ++ran;
    --running;
  });
  std::this_thread::sleep_for(milliseconds(5));
  helpers.Join();
  EXPECT_EQ(running.load(), 0);
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(ran.load(), 3);
  helpers.Join();  // idempotent
}

// Holds every pool thread until released: each helper of a job with more
// places than the pool has threads waits here.
class Occupied {
 public:
  Occupied() : helpers_(1 << 12, [this] { Hold(); }) {
    // Every thread the pool has or can start is taken once none arrives
    // for a while.
    for (int last = -1; last != held_.load();) {
      last = held_.load();
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  ~Occupied() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    helpers_.Join();
  }
  int Held() const { return held_.load(); }

 private:
  void Hold() {
    ++held_;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }

  std::atomic<int> held_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Helpers helpers_;  // last: joined first
};

// With no pool thread to spare, every user of the pool still ends, doing
// the work on the calling thread.
TEST(WorkerPoolTest, EveryUserEndsWhenThePoolHasNoThreadToSpare) {
  const Occupied occupied;
  EXPECT_GE(occupied.Held(), ProcessorCount());

  std::thread::id ran_on;
  TaskBeside task([&] { ran_on = std::this_thread::get_id(); });
  task.Wait();
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  std::vector<int> calls(1000);
  ParallelFor(calls.size(), 8, 7, [&](size_t i) { ++calls[i]; });
  EXPECT_EQ(calls, std::vector<int>(1000, 1));

  std::string written;
  const Result<void> r = WriteInOrder(
      5000,
      [](size_t i, std::string* out) -> Result<void> {
        *out += std::to_string(i) + ",";
        return {};
      },
      [&](std::string& bytes, std::span<const size_t>) -> Result<void> {
        written += bytes;
        return {};
      },
      {.workers = 4, .parallel_from = 1, .chunk_bytes = 64});
  ASSERT_TRUE(r);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += std::to_string(i) + ",";
  EXPECT_EQ(written, expected);
}

TEST(WorkerPoolTest, ParallelWorkNestsInPoolThreads) {
  std::vector<std::atomic<int>> calls(64 * 64);
  ParallelFor(64, 8, 1,
              [&](size_t i) { ParallelFor(64, 8, 1, [&](size_t k) { ++calls[i * 64 + k]; }); });
  for (const auto& c : calls) EXPECT_EQ(c.load(), 1);
}

TEST(TaskBesideTest, WaitRethrowsWhatTheTaskThrew) {
  TaskBeside failing([] { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.Wait(), std::runtime_error);
}

// Destroyed without Wait: a task that started has ended; one that no thread
// took is dropped.
TEST(TaskBesideTest, AnUnwaitedTaskIsJoinedOrDropped) {
  std::atomic<bool> started{false}, done{false};
  {
    TaskBeside slow([&] {
      started = true;
      std::this_thread::sleep_for(milliseconds(30));
      done = true;
    });
    for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(started.load());
  }
  EXPECT_TRUE(done.load());

  const Occupied occupied;
  bool ran = false;
  {
    TaskBeside dropped([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace rv
