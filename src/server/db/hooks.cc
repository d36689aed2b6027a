/*
 * Stores, tests and runs a table's hook lists, kept in its shared state and indexed by HookPoint.
 * A run stops at the first failing hook, and none run when SkipHooks says so.
 */
#include "server/db/hooks.h"

#include "server/db/context_marks.h"
#include "server/db/record.h"

namespace rv::db {

void AddHook(const TableDesc& t, HookPoint point, Hook hook) {
  t.state->hooks.lists[static_cast<int>(point)].push_back(std::move(hook));
}

bool HasHooks(const TableDesc& t, HookPoint point) { return !t.state->hooks.At(point).empty(); }

Result<void> RunHooks(const TableDesc& t, HookPoint point, const Context& ctx, sql::Executor& ex,
                      void* record) {
  if (SkipHooks(ctx)) return {};
  for (const Hook& hook : t.state->hooks.At(point)) RV_TRY(hook(ctx, ex, record));
  return {};
}

}  // namespace rv::db
