// Version-7 UUIDs and UUID text validation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rv {

// A new version-7 UUID in canonical form: 36 characters, 32 lower-case
// hexadecimal digits with hyphens after the 8th, 12th, 16th and 20th. The
// 48-bit Unix time in milliseconds comes first and the next 12 bits hold
// the fraction of the millisecond, so the texts of one process sort in
// creation order: a UUID never sorts before one made earlier by the same
// process, even when the clock steps back. The remaining 62 bits come from
// getrandom(2); its failure is returned, never hidden behind a nil UUID.
Result<std::string> NewUUID();

// The canonical text of the version-7 UUID with the given fields: unix_ms
// (low 48 bits used), rand_a (low 12 bits) and rand_b (low 62 bits).
std::string FormatUUIDv7(uint64_t unix_ms, uint16_t rand_a, uint64_t rand_b);

// True when every non-empty text is a UUID text (an empty list is true).
// Accepted forms, hexadecimal digits of either case: 32 digits; 36
// characters with "-" at positions 9, 14, 19 and 24 (counted from 1); that
// form between "{" and "}"; that form after "urn:uuid:" in any case.
bool ValidateUUIDFormat(std::span<const std::string> texts);
bool ValidateUUIDFormat(std::span<const std::string_view> texts);

}  // namespace rv
