/*
 * Creates the zero-capacity event channel on the first call and keeps it, never freed, for every
 * later caller.
 */
#include "server/services/automigrate_tasks.h"

namespace rv::services::automigrate_tasks {

Channel<Event>& Events() {
  static Channel<Event>* events = new Channel<Event>(0);
  return *events;
}

}  // namespace rv::services::automigrate_tasks

namespace rv::services {

void AutomigrateStartUp() { (void)automigrate_tasks::Events(); }

}  // namespace rv::services
