/*
 * Keeps one process-wide map from driver name to opener function, guarded by a single mutex, and
 * dispatches OpenDriver through it. A lookup copies the function pointer under the lock and calls
 * it only after the lock is released.
 */
#include "sql/drivers.h"

#include <map>
#include <mutex>

#include "base/format.h"
#include "sql/postgres.h"
#include "sql/sqlite.h"

namespace rv::sql {
namespace {

// std::less<> lets find take a string_view without building a std::string.
struct Registry {
  std::mutex mu;
  std::map<std::string, DriverOpener, std::less<>> openers;
};

// The function-local static is built on first use, and C++ makes that first construction happen
// once across threads.
Registry& Drivers() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterDriver(std::string name, DriverOpener opener) {
  Registry& r = Drivers();
  std::lock_guard lock(r.mu);
  r.openers.insert_or_assign(std::move(name), opener);
}

std::vector<std::string> DriverNames() {
  Registry& r = Drivers();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  for (const auto& [name, opener] : r.openers) names.push_back(name);
  return names;
}

Result<std::unique_ptr<Database>> OpenDriver(std::string_view name, const Context& ctx,
                                             std::string_view dsn) {
  DriverOpener opener = nullptr;
  {
    Registry& r = Drivers();
    std::lock_guard lock(r.mu);
    if (auto it = r.openers.find(name); it != r.openers.end()) opener = it->second;
  }
  if (opener == nullptr) {
    std::string known;
    // DriverNames takes the non-recursive mutex itself, so it is called only after the lookup's
    // lock has been released; the names come sorted from the map.
    for (const std::string& n : DriverNames()) known += (known.empty() ? "" : ", ") + n;
    return Fail(
        Errorf("sql: unknown driver %q (registered: %s)", name, known.empty() ? "none" : known));
  }
  // Opened outside the lock: an opener may take long and may register.
  return opener(ctx, dsn);
}

// Registering replaces an earlier opener, so calling StartUp again leaves the same two entries.
void StartUp() {
  RegisterDriver("postgres", &OpenPostgres);
  RegisterDriver("sqlite3", &OpenSqlite);
}

}  // namespace rv::sql
