// Start-up state of the key-value module: its not-found error, a flag and
// the store lock.
#pragma once

#include <atomic>
#include <shared_mutex>

#include "base/error.h"

namespace rv::services {

// The error for a missing key. The embedded store's adapter reports a
// missing key with an error of the same kind, so IsKvNotFound holds for
// either.
const Error& KvNotFound();
inline bool IsKvNotFound(const Error& err) { return err.Is(ErrorKind::kNotFound); }

// Guards the whole store: clearing and importing take it exclusively,
// ordinary access shares it.
struct StoreLock {
  std::shared_mutex lock;
};

// Creates the state: the flag false, the lock free; later calls do nothing.
void KvStartUp();
std::atomic<bool>& KvFlag();
StoreLock& KvStoreLock();

}  // namespace rv::services
