// The number of processors the process may run on.
#pragma once

namespace rv::services {

// The processors in the process's CPU affinity mask (sched_getaffinity), or
// the online processors when the mask cannot be read; at least 1.
int ProcessorCount();

}  // namespace rv::services
