// Hook lists: per table one list of callbacks for each of nine moments.
// Nothing in the system registers a hook, so every runner finds its list
// empty; AddHook exists for callers (and tests) that want one.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sql/executor.h"

namespace rv::db {

struct TableDesc;

enum class HookPoint {
  kAfterSelect,
  kBeforeInsert,
  kAfterInsert,
  kBeforeUpdate,
  kAfterUpdate,
  kBeforeDelete,
  kAfterDelete,
  kBeforeUpsert,
  kAfterUpsert,
};
inline constexpr int kHookPointCount = 9;

// A hook gets the request context, the executor and the record (of the
// table whose list holds it).
using Hook = std::function<Result<void>(const Context&, sql::Executor&, void* record)>;

struct HookLists {
  std::array<std::vector<Hook>, kHookPointCount> lists;
  const std::vector<Hook>& At(HookPoint p) const { return lists[static_cast<int>(p)]; }
};

// Appends a hook to the table's list for the moment. The lists are read
// without a lock: add hooks before the table is used from several threads.
void AddHook(const TableDesc& t, HookPoint point, Hook hook);
// Whether the table has a hook for the moment (list operations run the
// per-record hooks only then).
bool HasHooks(const TableDesc& t, HookPoint point);
// Runs the list in order and returns the first failure unchanged; succeeds
// at once when the context's skip-hooks mark is true.
Result<void> RunHooks(const TableDesc& t, HookPoint point, const Context& ctx, sql::Executor& ex,
                      void* record);

}  // namespace rv::db
