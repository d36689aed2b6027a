#include "base/parallel.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace rv {

void ParallelFor(size_t count, size_t workers, size_t chunk,
                 const std::function<void(size_t)>& work) {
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

int ProcessorCount() {
  // The mask may be larger than cpu_set_t on machines with many CPUs: grow
  // it until the kernel accepts its size.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? count : 1;
    if (errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace rv
