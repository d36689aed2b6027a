/*
 * Holds the key-value module's not-found error, flag and store lock in one lazily created,
 * never-freed object reached through the accessors below.
 */
#include "server/services/kv.h"

namespace rv::services {
namespace {

struct State {
  Error not_found{"not found", ErrorKind::kNotFound};
  std::atomic<bool> flag = false;
  StoreLock store_lock;
};

State& Module() {
  static State* state = new State;
  return *state;
}

}  // namespace

void KvStartUp() { (void)Module(); }
const Error& KvNotFound() { return Module().not_found; }
std::atomic<bool>& KvFlag() { return Module().flag; }
StoreLock& KvStoreLock() { return Module().store_lock; }

}  // namespace rv::services
