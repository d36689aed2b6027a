#include "server/services/automigrate_tasks.h"

namespace rv::services::automigrate_tasks {

Channel<Event>& Events() {
  static Channel<Event>* events = new Channel<Event>(0);
  return *events;
}

void StartUp() { (void)Events(); }

}  // namespace rv::services::automigrate_tasks
