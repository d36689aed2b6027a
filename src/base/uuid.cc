/*
 * Makes version 7 UUIDs from a per-process increasing millisecond time stamp and 64 random bits
 * from getrandom. The stamp's 48 millisecond bits lead the UUID and its 12 fraction bits fill
 * rand_a. Shared atomic state keeps each stamp above the last one handed out in the process. The
 * file also checks UUID text in plain, hyphenated, braced and "urn:uuid:" forms.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/ascii.h"
#include "base/format.h"

namespace rv {
namespace {

// Fills eight bytes from getrandom, looping because a call may return fewer bytes than asked.
Result<uint64_t> RandomBits() {
  unsigned char bytes[8];
  size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      // An interrupted call is retried; any other error fails the UUID.
      if (errno == EINTR) continue;
      return Fail(Errorf("cannot generate UUID: getrandom: %s", std::strerror(errno)));
    }
    have += static_cast<size_t>(n);
  }
  uint64_t v = 0;
  // Packs the bytes big-endian into one 64-bit value.
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

// The last time stamp handed out: 48 bits of milliseconds then 12 bits of
// fraction. Shared by all threads so that the process's UUIDs are ordered.
std::atomic<uint64_t> last_stamp{0};

uint64_t NextStamp() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock before the epoch counts as 0.
  const uint64_t unsigned_ns = ns > 0 ? static_cast<uint64_t>(ns) : 0;
  const uint64_t ms = unsigned_ns / 1000000;
  // Scales the sub-millisecond part to 12 bits: 500000 ns gives 2048.
  const uint64_t fraction = (unsigned_ns % 1000000) * 4096 / 1000000;
  uint64_t want = (ms << 12) | fraction;
  uint64_t last = last_stamp.load(std::memory_order_relaxed);
  for (;;) {
    // When the clock has not passed the last stamp, takes last + 1, which may carry from the
    // fraction into the milliseconds. On failure compare_exchange_weak reloads last and the choice
    // is made again.
    const uint64_t next = want > last ? want : last + 1;
    if (last_stamp.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!IsHex(c)) return false;
  }
  return true;
}

bool IsCanonical(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// Accepts 32 hex digits, the 36-character hyphenated form, that form in braces (38) or after a
// "urn:uuid:" prefix in any case (45).
bool IsUUIDText(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (s.size()) {
    case 32: return AllHex(s);
    case 36: return IsCanonical(s);
    case 38: return s.front() == '{' && s.back() == '}' && IsCanonical(s.substr(1, 36));
    case 45:
      return ascii::EqualFold(s.substr(0, kUrn.size()), kUrn) && IsCanonical(s.substr(kUrn.size()));
    default: return false;
  }
}

template <typename Texts>
bool AllUUIDs(const Texts& texts) {
  for (std::string_view s : texts) {
    // Empty texts pass.
    if (!s.empty() && !IsUUIDText(s)) return false;
  }
  return true;
}

}  // namespace

// Puts unix_ms in the first six bytes, the version 7 nibble and 12 bits of rand_a in bytes 6 and
// 7, and the variant bits 10 and 62 bits of rand_b in bytes 8 to 15. It prints them as lowercase
// hex with hyphens after bytes 4, 6, 8 and 10.
std::string FormatUUIDv7(uint64_t unix_ms, uint16_t rand_a, uint64_t rand_b) {
  unsigned char b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(unix_ms >> (8 * (5 - i)));
  b[6] = static_cast<unsigned char>(0x70 | ((rand_a >> 8) & 0x0F));
  b[7] = static_cast<unsigned char>(rand_a);
  // The top two bits of rand_b are replaced by the variant bits.
  b[8] = static_cast<unsigned char>(0x80 | ((rand_b >> 56) & 0x3F));
  for (int i = 9; i < 16; ++i) b[i] = static_cast<unsigned char>(rand_b >> (8 * (15 - i)));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

Result<std::string> NewUUID() {
  const uint64_t random = RV_TRY(RandomBits());
  const uint64_t stamp = NextStamp();
  // Splits the stamp: the top bits are milliseconds, the low 12 bits are rand_a.
  return FormatUUIDv7(stamp >> 12, static_cast<uint16_t>(stamp & 0xFFF), random);
}

bool ValidateUUIDFormat(std::span<const std::string> texts) { return AllUUIDs(texts); }
bool ValidateUUIDFormat(std::span<const std::string_view> texts) { return AllUUIDs(texts); }

}  // namespace rv
