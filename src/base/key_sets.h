// Questions about lists of 64-bit keys (review ids, record addresses) that a
// big run asks of a million keys at a time, answered on every core with the
// answers of one thread walking the list in order.
//
// Why that is correct: whether a key is the first of its value, or is among
// a second list, depends only on the keys equal to it. The keys are split by
// a hash of their value into one part per thread; equal keys always fall in
// the same part, and each thread walks the whole list in order but keeps
// only the keys of its part, so it sees, for each of them, exactly the
// earlier keys that one thread would have compared it with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rv {

// For every key, in list order, whether it is taken: a key is taken when it
// is among `wanted` (every key when absent) and no earlier key equal to it
// was taken. 1 for taken, 0 otherwise; one entry per key.
std::vector<uint8_t> TakeEachOnce(std::span<const uint64_t> keys,
                                  std::optional<std::span<const uint64_t>> wanted = std::nullopt);

// The position of the first key equal to an earlier one, if any.
std::optional<size_t> FirstRepeatedKey(std::span<const uint64_t> keys);

// For every probe, in order, whether it equals some key of `keys`: 1 or 0.
std::vector<uint8_t> KeysAmong(std::span<const uint64_t> probes, std::span<const uint64_t> keys);

// Whether some key of `probes` equals some key of `keys`.
bool AnyKeyAmong(std::span<const uint64_t> probes, std::span<const uint64_t> keys);

}  // namespace rv
