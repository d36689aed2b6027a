#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace rv {

void ParallelFor(size_t count, size_t workers, size_t chunk, const std::function<void(size_t)>& work) {
  chunk = std::max<size_t>(chunk, 1);
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t begin = next.fetch_add(chunk); begin < count; begin = next.fetch_add(chunk)) {
      for (size_t i = begin; i < std::min(count, begin + chunk); ++i) work(i);
    }
  };
  const size_t wanted = std::min((count + chunk - 1) / chunk, std::max<size_t>(workers, 1));
  std::vector<std::jthread> pool;
  for (size_t i = 1; i < wanted; ++i) {
    try {
      pool.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  // The jthreads join here.
}

}  // namespace rv
