/*
 * Runs PrepareTable on each table RegisteredTables returns, in that order.
 */
#include "server/db/startup.h"

namespace rv::db {

void StartUp() {
  for (const TableDesc* t : RegisteredTables()) PrepareTable(*t);
}

}  // namespace rv::db
