/*
 * Keeps one lazily built state with a flag and an 80-byte "=" line; whichever accessor runs first
 * builds it through Module().
 */
#include "server/services/serverstore.h"

namespace rv::services {
namespace {

struct State {
  std::atomic<bool> flag = false;
  std::string separator = std::string(80, '=');
};

State& Module() {
  // Allocated on the first call and never deleted, so references handed out stay valid even during
  // static destruction.
  static State* state = new State;
  return *state;
}

}  // namespace

void ServerStoreStartUp() { (void)Module(); }
std::atomic<bool>& ServerStoreFlag() { return Module().flag; }
const std::string& ServerStoreSeparator() { return Module().separator; }

}  // namespace rv::services
