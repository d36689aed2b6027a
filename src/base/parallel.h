// Work spread over a few threads.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/worker_pool.h"  // ProcessorCount, which the callers of these take their counts from

namespace rv {

// Calls work(i) for every i in [0, count), on up to `workers` threads (the
// calling thread among them, the others lent by the process's pool,
// base/worker_pool.h), handing out `chunk` indexes at a time. Returns when
// every call has returned. What no pool thread takes, the calling thread
// does.
void ParallelFor(size_t count, size_t workers, size_t chunk,
                 const std::function<void(size_t)>& work);

// The error of the first i in [0, count) that check(i) fails on, or none.
// Runs as ParallelFor on up to workers + 1 threads (0: ProcessorCount()),
// on the calling thread alone for fewer than 512 items; check must be safe
// to call concurrently, and is not called past a failure already found.
Result<void> FirstFailure(size_t count, const std::function<Result<void>(size_t)>& check,
                          size_t workers = 0);

// How WriteInOrder spreads the work.
struct OrderedWriteOptions {
  // Pool threads that serialise besides the calling one, which writes (and
  // serialises what none has taken); 0: one fewer than ProcessorCount().
  // Lists of fewer than `parallel_from` items are done on the calling thread
  // alone (handing out the work costs more).
  size_t workers = 0;
  size_t parallel_from = 512;
  // The bytes a chunk of consecutive items aims at (the item count of a
  // chunk follows the average item size seen so far), and the chunks in
  // flight at once (0: two per thread): together the bound on the memory
  // held besides the output.
  size_t chunk_bytes = 256 << 10;
  size_t window = 0;
};

// Items [0, count) serialised on several threads in chunks of consecutive
// items, and written on the calling thread in item order.
// - append(i, out) appends item i to *out, or fails; what a failing call
//   appended is dropped.
//   It runs on any thread, for the items of a chunk in order, so it must be
//   safe to call concurrently for different items.
// - write(bytes, ends) takes one chunk: the bytes of its items, item k of
//   it ending at ends[k]. It may take bytes' contents (std::move). A chunk
//   cut short by a failing item holds the items before it, and is written.
// Returns the first failure in item order: a write's, or, once the items
// before it are written, the failing item's error unchanged. Nothing is
// written after a failure; items after it may have been serialised and are
// dropped.
Result<void> WriteInOrder(
    size_t count, const std::function<Result<void>(size_t, std::string*)>& append,
    const std::function<Result<void>(std::string& bytes, std::span<const size_t> ends)>& write,
    const OrderedWriteOptions& options = {});

}  // namespace rv
