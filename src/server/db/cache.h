// A statement cache: a map from key text to an immutable entry, guarded by
// its own read/write lock. The read lock is held only for a lookup and the
// write lock only for a store, so no lock is held while a statement is
// built or sent. Two callers that miss the same key both build the entry
// and both store it; the first stored stays (the entries are equal, as an
// entry depends only on its key).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace rv::db {

template <typename Entry>
class StatementCache {
 public:
  // The entry stored under key, or nullptr. The entry stays valid for as
  // long as the caller holds it.
  std::shared_ptr<const Entry> Lookup(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Stores the entry unless the key has one already. Callers store only
  // after the statement succeeded.
  void Store(std::string key, std::shared_ptr<const Entry> entry) {
    std::unique_lock lock(mu_);
    entries_.emplace(std::move(key), std::move(entry));
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }
  // Empties the cache; start-up only, while no other thread uses it.
  void Clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
};

}  // namespace rv::db
