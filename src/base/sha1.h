// SHA-1 digests of text lists, as lower-case hexadecimal text.
#pragma once

#include <array>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rv {

// A reusable SHA-1 state with its digest and hexadecimal buffers, so that
// hashing allocates nothing once the state exists. Used from one thread at
// a time; not copyable.
class SharedHashBuffs {
 public:
  SharedHashBuffs();
  ~SharedHashBuffs();
  SharedHashBuffs(const SharedHashBuffs&) = delete;
  SharedHashBuffs& operator=(const SharedHashBuffs&) = delete;

  // Starts a new digest and clears both buffers.
  Result<void> Reset();
  // Feeds bytes to the digest; returns their count.
  Result<size_t> Write(std::string_view bytes);
  // Ends the digest and returns its 40-character lower-case hexadecimal
  // text, which views the state's own buffer (valid until the next Reset).
  // Reset before feeding the state again.
  Result<std::string_view> HexString();

 private:
  // The crypto library's digest context, whose type stays in sha1.cc.
  struct DigestContext;
  std::unique_ptr<DigestContext> h_;
  std::array<unsigned char, 32> hash_buff_{};
  std::array<char, 64> encoded_buff_{};
  size_t hash_len_ = 0;
};

// The SHA-1 of the texts concatenated in order with nothing between them
// (an empty list gives the digest of no bytes). Safe from any thread: each
// thread hashes with its own pooled state. Never fails; a digest the crypto
// library cannot compute (no SHA-1 available) ends the process.
std::string StringsToSHA1(std::span<const std::string> texts);
std::string StringsToSHA1(std::span<const std::string_view> texts);
std::string StringsToSHA1(std::initializer_list<std::string_view> texts);

}  // namespace rv
