// Work spread over a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace rv {

// The processors in the process's CPU affinity mask (sched_getaffinity), or
// the online processors when the mask cannot be read; at least 1.
int ProcessorCount();

// Calls work(i) for every i in [0, count), on up to `workers` threads (the
// calling thread among them), handing out `chunk` indexes at a time. Returns
// when every call has returned. When threads cannot be started, the ones
// that did, or the calling thread alone, do the rest.
void ParallelFor(size_t count, size_t workers, size_t chunk,
                 const std::function<void(size_t)>& work);

}  // namespace rv
