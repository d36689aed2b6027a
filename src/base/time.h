// Points in time and their RFC 3339 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rv {

// A point in time: seconds since 1970-01-01T00:00:00Z, nanoseconds and the
// UTC offset it was given in (kept so that a time read is written back in
// the same form). The zero value is 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds == b.seconds && a.nanos == b.nanos;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    return a.seconds != b.seconds ? a.seconds <=> b.seconds : a.nanos <=> b.nanos;
  }
};

enum class Fraction {
  kNone,     // no fraction digits
  kGroups,   // 0, 3, 6 or 9 digits: the fewest that hold the nanoseconds
  kTrimmed,  // trailing zeros dropped (none at all for whole seconds)
};

// "2024-05-06T07:08:09.5Z", or with "+03:00" when the offset is not zero.
// An offset that the text cannot hold (not whole minutes, or a day or more)
// is written as UTC. Fails outside the years 0001 to 9999 (of the time as
// written) or for nanoseconds outside 0..999999999.
Result<std::string> FormatRFC3339(const Time& t, Fraction fraction);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; "t" and "z" are accepted.
Result<Time> ParseRFC3339(std::string_view text);

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t* y, unsigned* m, unsigned* d);

}  // namespace rv
