#include "base/key_sets.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "base/parallel.h"

namespace rv {
namespace {

// Below this many keys in all one thread is quicker than starting several.
constexpr size_t kParallelFromKeys = size_t{1} << 16;

uint64_t Mix(uint64_t key) {
  key ^= key >> 30;
  key *= 0xBF58476D1CE4E5B9ULL;
  key ^= key >> 27;
  key *= 0x94D049BB133111EBULL;
  return key ^ (key >> 31);
}

// The part of a mixed key: its high bits, so that the slots (low bits)
// of the keys of one part still spread over the whole table.
size_t PartOf(uint64_t mixed, size_t parts) {
  return static_cast<size_t>(((mixed >> 32) * parts) >> 32);
}

// A set of keys: open addressing in one array kept at most half full, a
// slot per key (0 marks a free slot; the key 0 is kept aside), so that the
// sets of a million keys touch little fresh memory.
class KeySet {
 public:
  explicit KeySet(size_t expected) {
    size_t slots = 64;
    while (slots < 2 * expected) slots *= 2;
    slots_.resize(slots);
  }
  // Whether the key is new (and now in the set).
  bool Insert(uint64_t key, uint64_t mixed) {
    if (key == 0) return !std::exchange(has_zero_, true);
    if (2 * (size_ + 1) > slots_.size()) Grow();
    uint64_t& slot = slots_[SlotOf(key, mixed)];
    if (slot == key) return false;
    slot = key;
    ++size_;
    return true;
  }
  bool Contains(uint64_t key, uint64_t mixed) const {
    return key == 0 ? has_zero_ : slots_[SlotOf(key, mixed)] == key;
  }

 private:
  // The key's slot, or the free slot where it would go.
  size_t SlotOf(uint64_t key, uint64_t mixed) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = mixed & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0 || slots_[at] == key) return at;
    }
  }
  void Grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, 0);
    size_ = 0;
    for (uint64_t key : old)
      if (key != 0) Insert(key, Mix(key));
  }
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
  bool has_zero_ = false;
};

// How many parts `keys` keys are split into: one per processor for big
// lists, else one.
size_t PartsFor(size_t keys) {
  return keys < kParallelFromKeys ? 1 : static_cast<size_t>(std::max(1, ProcessorCount()));
}

// Calls part(p, parts) for every part on its own thread.
void ForEachPart(size_t parts, const std::function<void(size_t, size_t)>& part) {
  ParallelFor(parts, parts, 1, [&](size_t p) { part(p, parts); });
}

}  // namespace

std::vector<uint8_t> TakeEachOnce(std::span<const uint64_t> keys,
                                  std::optional<std::span<const uint64_t>> wanted) {
  std::vector<uint8_t> taken(keys.size(), 0);
  const size_t parts = PartsFor(keys.size() + (wanted ? wanted->size() : 0));
  ForEachPart(parts, [&](size_t p, size_t n) {
    // The wanted keys of the part, and its keys taken so far.
    KeySet want(wanted ? wanted->size() / n : 0), seen((wanted ? wanted->size() : keys.size()) / n);
    if (wanted) {
      for (uint64_t w : *wanted) {
        const uint64_t mixed = Mix(w);
        if (PartOf(mixed, n) == p) want.Insert(w, mixed);
      }
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      const uint64_t mixed = Mix(keys[i]);
      if (PartOf(mixed, n) != p || (wanted && !want.Contains(keys[i], mixed))) continue;
      taken[i] = seen.Insert(keys[i], mixed) ? 1 : 0;
    }
  });
  return taken;
}

std::optional<size_t> FirstRepeatedKey(std::span<const uint64_t> keys) {
  const size_t parts = PartsFor(keys.size());
  std::vector<size_t> first(parts, keys.size());
  ForEachPart(parts, [&](size_t p, size_t n) {
    KeySet seen(keys.size() / n);
    for (size_t i = 0; i < keys.size(); ++i) {
      const uint64_t mixed = Mix(keys[i]);
      if (PartOf(mixed, n) == p && !seen.Insert(keys[i], mixed)) {
        first[p] = i;
        return;
      }
    }
  });
  const size_t at = *std::ranges::min_element(first);
  if (at == keys.size()) return std::nullopt;
  return at;
}

namespace {

// Calls found(i) for the probes equal to some key, each from the thread of
// the probe's part, until stop() says so.
void FindAmong(std::span<const uint64_t> probes, std::span<const uint64_t> keys,
               const std::function<bool()>& stop, const std::function<void(size_t)>& found) {
  ForEachPart(PartsFor(probes.size() + keys.size()), [&](size_t p, size_t n) {
    KeySet in(keys.size() / n);
    for (uint64_t k : keys) {
      const uint64_t mixed = Mix(k);
      if (PartOf(mixed, n) == p) in.Insert(k, mixed);
    }
    for (size_t i = 0; i < probes.size(); ++i) {
      if (stop()) return;
      const uint64_t mixed = Mix(probes[i]);
      if (PartOf(mixed, n) == p && in.Contains(probes[i], mixed)) found(i);
    }
  });
}

}  // namespace

std::vector<uint8_t> KeysAmong(std::span<const uint64_t> probes, std::span<const uint64_t> keys) {
  std::vector<uint8_t> among(probes.size(), 0);
  FindAmong(
      probes, keys, [] { return false; }, [&](size_t i) { among[i] = 1; });
  return among;
}

bool AnyKeyAmong(std::span<const uint64_t> probes, std::span<const uint64_t> keys) {
  std::atomic<bool> found{false};
  FindAmong(
      probes, keys, [&] { return found.load(std::memory_order_relaxed); },
      [&](size_t) { found = true; });
  return found.load();
}

}  // namespace rv
