// Start-up state of the automatic-migration module: its event queue. The
// records live in their own namespace because one of them is named Result.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/error.h"

namespace rv::services::automigrate_tasks {

// The answer to an event.
struct Result {
  std::string result;
  std::optional<Error> error;
};

struct Event {
  std::string kind;
  std::any data;
  std::shared_ptr<Channel<Result>> result;  // where the answer comes back
};

// The event queue, a hand-over queue without buffering, created by the first
// call (AutomigrateStartUp).
Channel<Event>& Events();

}  // namespace rv::services::automigrate_tasks

namespace rv::services {

// Creates the event queue of automigrate_tasks; later calls do nothing.
void AutomigrateStartUp();

}  // namespace rv::services
