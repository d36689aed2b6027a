/*
 * Computes SHA-1 through the OpenSSL EVP interface. A SharedHashBuffs wraps one digest context and
 * must be driven in order: Reset, then any number of Write calls, then HexString, which fills the
 * object's fixed buffers and returns a view of them. StringsToSHA1 runs that sequence on a
 * per-thread instance and turns any failure into a process abort.
 */
#include "base/sha1.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/format.h"
#include "base/io.h"

namespace rv {
namespace {

// Fetched once: an implicit fetch on every initialisation would look the
// algorithm up again each time.
const EVP_MD* Sha1() {
  // A function-local static is initialised once even under concurrent first calls; a null result
  // from the fetch is reported by Reset as a "fetch" error.
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

Error CryptoError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  // Clearing the rest of the queue keeps older entries from being reported as the cause of a later
  // failure.
  ERR_clear_error();
  return Errorf("sha1: %s: %s", what, reason);
}

template <typename Texts>
std::string Digest(const Texts& texts) {
  // The pool: each thread owns one state, so a caller always gets a free one
  // and the state and its buffers are reused from call to call.
  thread_local SharedHashBuffs buffs;
  // The lambda confines RV_TRY's early returns, so every failing step reaches the single DieAbort
  // below.
  auto hex = [&]() -> Result<std::string> {
    RV_TRY(buffs.Reset());
    for (const auto& text : texts) static_cast<void>(RV_TRY(buffs.Write(text)));
    return std::string(RV_TRY(buffs.HexString()));
  }();
  if (!hex) DieAbort(hex.error().Message());
  return *std::move(hex);
}

}  // namespace

struct SharedHashBuffs::DigestContext {
  DigestContext() : md(EVP_MD_CTX_new()) {}
  ~DigestContext() { EVP_MD_CTX_free(md); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  EVP_MD_CTX* const md;
};

SharedHashBuffs::SharedHashBuffs() : h_(std::make_unique<DigestContext>()) {}

SharedHashBuffs::~SharedHashBuffs() = default;

Result<void> SharedHashBuffs::Reset() {
  hash_buff_.fill(0);
  encoded_buff_.fill(0);
  hash_len_ = 0;
  if (h_->md == nullptr) return Fail(Error("sha1: no digest context"));
  if (Sha1() == nullptr) return Fail(CryptoError("fetch"));
  if (EVP_DigestInit_ex2(h_->md, Sha1(), nullptr) != 1) return Fail(CryptoError("init"));
  return {};
}

Result<size_t> SharedHashBuffs::Write(std::string_view bytes) {
  if (h_->md == nullptr) return Fail(Error("sha1: no digest context"));
  if (EVP_DigestUpdate(h_->md, bytes.data(), bytes.size()) != 1) return Fail(CryptoError("update"));
  return bytes.size();
}

Result<std::string_view> SharedHashBuffs::HexString() {
  if (h_->md == nullptr) return Fail(Error("sha1: no digest context"));
  unsigned int len = 0;
  // hash_buff_ holds 32 bytes; SHA-1 writes 20, which become 40 hexadecimal characters.
  if (EVP_DigestFinal_ex(h_->md, hash_buff_.data(), &len) != 1) return Fail(CryptoError("final"));
  hash_len_ = len;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < hash_len_; ++i) {
    // High nibble first: a byte 0xa9 becomes 'a' then '9'.
    encoded_buff_[2 * i] = kHex[hash_buff_[i] >> 4];
    encoded_buff_[2 * i + 1] = kHex[hash_buff_[i] & 0xF];
  }
  return std::string_view(encoded_buff_.data(), 2 * hash_len_);
}

std::string StringsToSHA1(std::span<const std::string> texts) { return Digest(texts); }
std::string StringsToSHA1(std::span<const std::string_view> texts) { return Digest(texts); }
std::string StringsToSHA1(std::initializer_list<std::string_view> texts) { return Digest(texts); }

}  // namespace rv
