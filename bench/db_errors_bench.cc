// The record layer's error paths over an in-memory executor, one thread.
//
// BM_FindNotFound looks up a key that has no row: the not-found path that
// callers take to tell a missing row from a failure, returned as the
// driver's no-rows error itself. BM_FindFailure looks up a key whose query
// fails: two errors made by the record layer (the binding's and the
// operation's), each of which records the call stack where it was made.
// BM_InsertNoRecord makes one such error with no statement at all, the
// cost of a made error alone. BM_PlainWrap wraps an error as every other
// module does, recording nothing: what the stack's member costs an error
// that has none.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "server/db/ops.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/fake_executor.h"

namespace {

using rv::Context;
using rv::test_support::FakeExecutor;

const std::string kFind = "select * from \"organizations\" where \"id\"=$1";

void BM_FindNotFound(benchmark::State& state) {
  rv::db::StartUp();
  FakeExecutor ex;
  ex.Answer(kFind, FakeExecutor::Script{.columns = std::vector<std::string>{"id", "name"}});
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto r = rv::db::FindOrganization(ctx, ex, "absent");
    if (r.ok() || r.error->Kind() != rv::ErrorKind::kNoRows) state.SkipWithError("found a row");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindNotFound);

void BM_FindFailure(benchmark::State& state) {
  rv::db::StartUp();
  FakeExecutor ex;
  ex.Answer(kFind, rv::Result<FakeExecutor::Table>(std::unexpected(rv::Error("pq: down"))));
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto r = rv::db::FindOrganization(ctx, ex, "o1");
    if (r.ok()) state.SkipWithError("no failure");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindFailure);

void BM_InsertNoRecord(benchmark::State& state) {
  rv::db::StartUp();
  FakeExecutor ex;
  const Context ctx = Context::Background();
  const rv::db::TableDesc& t = rv::db::TableOf<rv::db::Organization>();
  for (auto _ : state) {
    auto r = rv::db::InsertRecord(t, ctx, ex, nullptr, rv::db::ColumnChoice::Infer());
    if (r) state.SkipWithError("no failure");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_InsertNoRecord);

void BM_PlainWrap(benchmark::State& state) {
  const rv::Error cause("pq: down");
  for (auto _ : state) {
    rv::Result<void> r = rv::Fail(rv::Errorf("%s: %w", "unable to read", cause));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PlainWrap);

}  // namespace

BENCHMARK_MAIN();
