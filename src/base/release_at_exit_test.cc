#include "base/release_at_exit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rv {
namespace {

// Counts its live copies' destructions.
struct Counted {
  explicit Counted(int* counter) : destroyed(counter) {}
  Counted(Counted&& other) noexcept : destroyed(other.destroyed) { other.destroyed = nullptr; }
  ~Counted() {
    if (destroyed) ++*destroyed;
  }
  int* destroyed;
};

// Until the program enables it, data is destroyed at once; afterwards it
// outlives every reference the caller had, also when given from threads.
TEST(ReleaseAtExitTest, DestroysAtOnceUntilEnabledThenKeeps) {
  int destroyed = 0;
  ReleaseAtExit(Counted(&destroyed));
  EXPECT_EQ(destroyed, 1);

  EnableReleaseAtExit();
  ReleaseAtExit(Counted(&destroyed));
  auto shared = std::make_shared<Counted>(&destroyed);
  std::weak_ptr<Counted> watch = shared;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([copy = shared] { ReleaseAtExit(copy); });
  for (auto& t : threads) t.join();
  shared.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(watch.expired());
}

}  // namespace
}  // namespace rv
