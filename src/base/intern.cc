#include "base/intern.h"

#include <xxhash.h>

#include <mutex>

namespace rv {

uint64_t TextHash(std::string_view text) { return XXH64(text.data(), text.size(), 0); }

StringPool::StringPool(HashFunction hash, size_t capacity) : hash_(hash) {
  entries_.reserve(capacity);
}

InternedText StringPool::Intern(std::string_view text) {
  const uint64_t key = hash_(text);
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (auto pooled = it->second.lock()) {
        // Equal hashes do not make equal texts; a collision must not hand
        // out another text.
        if (*pooled == text) return pooled;
        return std::make_shared<const std::string>(text);
      }
    }
  }
  auto fresh = std::make_shared<const std::string>(text);
  std::unique_lock lock(mu_);
  auto& entry = entries_[key];
  // Another caller may have stored a text under this hash since the lookup.
  if (auto pooled = entry.lock()) return *pooled == text ? pooled : fresh;
  entry = fresh;
  return fresh;
}

size_t StringPool::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

InternedText Intern(std::string_view text) {
  static StringPool pool;
  return pool.Intern(text);
}

}  // namespace rv
