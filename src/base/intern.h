// Text interning: equal texts share one allocation while any holder lives.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rv {

using InternedText = std::shared_ptr<const std::string>;

// XXH64 with seed 0 over the bytes of a text.
uint64_t TextHash(std::string_view text);

// A pool of texts keyed by their hash. Entries are weak: the pool never
// keeps a text alive, and an entry whose text died is replaced by the next
// text with that hash. Entries are never removed, so the pool grows by one
// entry per distinct hash. Thread-safe: lookups share a lock, stores take
// it alone.
class StringPool {
 public:
  using HashFunction = uint64_t (*)(std::string_view);

  explicit StringPool(HashFunction hash = &TextHash, size_t capacity = 1024);

  // A text equal to the given one: the pooled text when one with the same
  // hash and the same bytes is alive, else a new text, which is pooled unless
  // a different live text holds its hash (a collision keeps the first).
  InternedText Intern(std::string_view text);

  // The number of entries, live or dead.
  size_t Size() const;

 private:
  HashFunction hash_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::weak_ptr<const std::string>> entries_;
};

// Intern through the process-wide pool.
InternedText Intern(std::string_view text);

}  // namespace rv
