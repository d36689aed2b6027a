#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/worker_pool.h"

namespace rv {

void ParallelFor(size_t count, size_t workers, size_t chunk,
                 const std::function<void(size_t)>& work) {
  chunk = std::max<size_t>(chunk, 1);
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t begin = next.fetch_add(chunk); begin < count; begin = next.fetch_add(chunk)) {
      for (size_t i = begin; i < std::min(count, begin + chunk); ++i) work(i);
    }
  };
  const size_t wanted = std::min((count + chunk - 1) / chunk, std::max<size_t>(workers, 1));
  Helpers helpers(wanted - std::min<size_t>(wanted, 1), run);
  run();
  helpers.Join();
}

Result<void> FirstFailure(size_t count, const std::function<Result<void>(size_t)>& check,
                          size_t workers) {
  std::mutex mu;
  std::atomic<size_t> first_failed = count;
  std::optional<Error> error;
  auto run = [&](size_t i) {
    // Past a failure already found, nothing can be the first one.
    if (i > first_failed.load(std::memory_order_relaxed)) return;
    Result<void> r = check(i);
    if (r) return;
    std::lock_guard lock(mu);
    if (i < first_failed.load(std::memory_order_relaxed)) {
      first_failed.store(i, std::memory_order_relaxed);
      error = std::move(r.error());
    }
  };
  constexpr size_t kParallelFrom = 512, kChunk = 64;
  size_t threads = 1;
  if (count >= kParallelFrom) threads = (workers ? workers + 1 : ProcessorCount());
  ParallelFor(count, threads, kChunk, run);
  if (error) return Fail(std::move(*error));
  return {};
}

namespace {

// The chunks of one WriteInOrder run. Chunk c lives in slot c % window
// from its claim until it is written; it can be claimed only when chunk
// c - window is written, so no slot holds two chunks.
class OrderedChunks {
 public:
  struct Slot {
    size_t chunk = 0;
    size_t first = 0, size = 0;  // the items [first, first + size)
    std::string bytes;
    std::vector<size_t> ends;
    std::optional<Error> error;  // the item at first + ends.size() failed
    bool ready = false;
  };

  OrderedChunks(size_t count, const OrderedWriteOptions& options, size_t window)
      : count_(count), options_(options), slots_(window) {}

  // Claims the next chunk for a worker: false when there is none or the run
  // stopped. Waits while the window is full.
  bool Claim(Slot** slot) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return stop_ || next_item_ >= count_ || next_chunk_ < written_ + slots_.size();
    });
    if (stop_ || next_item_ >= count_) return false;
    *slot = &ClaimLocked();
    return true;
  }

  // Serialises the claimed chunk and hands it to the writer.
  void Fill(Slot& slot, const std::function<Result<void>(size_t, std::string*)>& append) {
    slot.bytes.clear();
    slot.ends.clear();
    slot.error.reset();
    for (size_t i = slot.first; i < slot.first + slot.size; ++i) {
      if (Result<void> r = append(i, &slot.bytes); !r) {
        // What the failing item appended is not written.
        slot.bytes.resize(slot.ends.empty() ? 0 : slot.ends.back());
        slot.error = std::move(r.error());
        break;
      }
      slot.ends.push_back(slot.bytes.size());
    }
    std::lock_guard lock(mu_);
    seen_bytes_ += slot.bytes.size();
    seen_items_ += slot.ends.size();
    slot.ready = true;
    cv_.notify_all();
  }

  // The writer's next chunk, in order: nullptr after the last. A chunk no
  // worker has claimed yet the writer serialises itself, so the run needs
  // no worker to end.
  Slot* Next(size_t chunk, const std::function<Result<void>(size_t, std::string*)>& append) {
    std::unique_lock lock(mu_);
    Slot& slot = slots_[chunk % slots_.size()];
    cv_.wait(lock, [&] { return (slot.ready && slot.chunk == chunk) || chunk == next_chunk_; });
    if (slot.ready && slot.chunk == chunk) return &slot;
    if (next_item_ >= count_) return nullptr;
    Slot& claimed = ClaimLocked();
    lock.unlock();
    Fill(claimed, append);
    return &claimed;
  }

  void Written(Slot& slot) {
    std::lock_guard lock(mu_);
    slot.ready = false;
    ++written_;
    cv_.notify_all();
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  Slot& ClaimLocked() {
    // The first chunks are short, so that the work spreads at once; later
    // ones hold about chunk_bytes of the items' average size so far.
    size_t size = 64;
    if (seen_items_ > 0) {
      const size_t average = std::max<size_t>(seen_bytes_ / seen_items_, 1);
      size = std::clamp<size_t>(options_.chunk_bytes / average, 16, 1 << 16);
    }
    Slot& slot = slots_[next_chunk_ % slots_.size()];
    slot.chunk = next_chunk_++;
    slot.first = next_item_;
    slot.size = std::min(size, count_ - next_item_);
    slot.ready = false;
    next_item_ += slot.size;
    return slot;
  }

  const size_t count_;
  const OrderedWriteOptions& options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  size_t next_item_ = 0, next_chunk_ = 0, written_ = 0;
  size_t seen_bytes_ = 0, seen_items_ = 0;
  bool stop_ = false;
};

}  // namespace

Result<void> WriteInOrder(
    size_t count, const std::function<Result<void>(size_t, std::string*)>& append,
    const std::function<Result<void>(std::string& bytes, std::span<const size_t> ends)>& write,
    const OrderedWriteOptions& options) {
  size_t workers = options.workers != 0 ? options.workers
                                        : static_cast<size_t>(std::max(ProcessorCount() - 1, 0));
  if (count < options.parallel_from) workers = 0;
  const size_t window = options.window != 0 ? options.window : 2 * (workers + 1);
  OrderedChunks chunks(count, options, window);
  // Declared after chunks: the workers are stopped and joined before it goes.
  Helpers pool(workers, [&] {
    for (OrderedChunks::Slot* slot; chunks.Claim(&slot);) chunks.Fill(*slot, append);
  });
  auto stop = [&] {
    chunks.Stop();
    pool.Join();
  };
  for (size_t c = 0;; ++c) {
    OrderedChunks::Slot* slot = chunks.Next(c, append);
    if (slot == nullptr) break;
    if (!slot->ends.empty()) {
      if (Result<void> r = write(slot->bytes, slot->ends); !r) {
        stop();
        return r;
      }
    }
    if (slot->error) {
      Error error = std::move(*slot->error);
      stop();
      return Fail(std::move(error));
    }
    chunks.Written(*slot);
  }
  stop();
  return {};
}

}  // namespace rv
