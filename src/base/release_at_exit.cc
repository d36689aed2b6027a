#include "base/release_at_exit.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace rv {
namespace {

std::atomic<bool> enabled{false};

struct Kept {
  std::mutex mu;
  std::vector<std::shared_ptr<const void>> data;
};

// Never destroyed: what it holds stays reachable until the process is gone.
Kept& KeptData() {
  static Kept* kept = new Kept;
  return *kept;
}

}  // namespace

void EnableReleaseAtExit() { enabled = true; }

namespace internal {

void KeepUntilExit(std::shared_ptr<const void> data) {
  if (!enabled || !data) return;
  Kept& kept = KeptData();
  std::lock_guard<std::mutex> lock(kept.mu);
  kept.data.push_back(std::move(data));
}

}  // namespace internal

}  // namespace rv
