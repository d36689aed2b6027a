// Channel<T>: a bounded queue between threads, closed by its producer.
//
// A channel of capacity N holds up to N values; Send waits while it is full.
// A channel of capacity 0 holds nothing: Send waits until a receiver has
// taken that very value (a hand-over), so a sender knows its value arrived.
// Close ends the channel: senders waiting or arriving afterwards fail and
// keep nothing in the channel, receivers still get the values already
// buffered and then nothing.
//
// Thread-safe. The channel must outlive every thread blocked in it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace rv {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Puts a value in: waits for room or, with capacity 0, until a receiver
  // has taken it. False, with the value dropped, when the channel is closed
  // before the value was buffered or taken.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (waiting_senders_.empty() && buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      receivable_.notify_one();
      return true;
    }
    Parked parked{std::move(value)};
    waiting_senders_.push_back(&parked);
    receivable_.notify_one();
    taken_.wait(lock, [&] { return parked.taken || closed_; });
    if (parked.taken) return true;
    std::erase(waiting_senders_, &parked);
    return false;
  }

  // Puts a value in when there is room now. A channel of capacity 0 has no
  // room, so this fails there. False also when closed; the value is then
  // dropped.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || !waiting_senders_.empty() || buffer_.size() >= capacity_) return false;
    buffer_.push_back(std::move(value));
    receivable_.notify_one();
    return true;
  }

  // Takes the oldest value, waiting for one. Nothing once the channel is
  // closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    receivable_.wait(lock, [&] { return HasValue() || closed_; });
    return Take();
  }

  // Takes the oldest value when one is there without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return Take();
  }

  // Idempotent. Wakes every waiting sender and receiver.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    receivable_.notify_all();
    taken_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Capacity() const { return capacity_; }
  // The number of buffered values (always 0 for capacity 0).
  size_t Size() const {
    std::lock_guard lock(mu_);
    return buffer_.size();
  }
  // The number of senders blocked in Send.
  size_t WaitingSenders() const {
    std::lock_guard lock(mu_);
    return waiting_senders_.size();
  }

 private:
  // A sender waiting with its value, on its own stack.
  struct Parked {
    T value;
    bool taken = false;
  };

  // Values of senders waiting after close are not receivable: those senders
  // report failure.
  bool HasValue() const { return !buffer_.empty() || (!closed_ && !waiting_senders_.empty()); }

  std::optional<T> Take() {
    if (!buffer_.empty()) {
      std::optional<T> out(std::move(buffer_.front()));
      buffer_.pop_front();
      // The freed place goes to the longest-waiting sender, keeping order.
      if (!closed_ && !waiting_senders_.empty()) {
        Parked* next = waiting_senders_.front();
        waiting_senders_.pop_front();
        buffer_.push_back(std::move(next->value));
        next->taken = true;
        taken_.notify_all();
      }
      return out;
    }
    if (!closed_ && !waiting_senders_.empty()) {
      Parked* next = waiting_senders_.front();
      waiting_senders_.pop_front();
      std::optional<T> out(std::move(next->value));
      next->taken = true;
      taken_.notify_all();
      return out;
    }
    return std::nullopt;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable receivable_;  // a value arrived, or closed
  std::condition_variable taken_;       // a parked value was taken, or closed
  std::deque<T> buffer_;
  std::deque<Parked*> waiting_senders_;
  bool closed_ = false;
};

}  // namespace rv
