// The stored records of the review store: the input is unpacked as a stored
// review and as a stored comment, both as it is (a gzip stream) and
// compressed first (so that its bytes are the record's JSON). A record that
// unpacks is written and stored again, and must unpack equal and write the
// same text; so must its written text with the letters of its keys in
// another case, since keys are read without regard to ASCII case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/ascii.h"
#include "base/gzip_buffer.h"
#include "base/intern.h"
#include "formats/rest/json_fields.h"
#include "fuzz_support.h"
#include "migrate/records.h"

namespace {

using rv::migrate::Comment;
using rv::migrate::GroupReview;

template <typename Record>
rv::Result<Record> Unpack(std::string_view stored) {
  if constexpr (std::is_same_v<Record, GroupReview>) {
    return rv::migrate::UnpackReview(stored);
  } else {
    return rv::migrate::UnpackComment(stored);
  }
}

// The written text with the letters of each key turned to upper or lower
// case, one bit of `bits` per letter.
std::string Recased(const std::string& text, uint64_t bits) {
  const rv::Result<rv::formats::Json> json = rv::formats::ParseJson(text);
  if (!json || !json->is_object()) rv::fuzz::Finding("a written record is not an object\n" + text);
  rv::formats::Json out = rv::formats::Json::object();
  int bit = 0;
  for (auto it = json->begin(); it != json->end(); ++it) {
    std::string key = it.key();
    for (char& c : key) {
      const char lower = rv::ascii::Lower(c);
      if (lower < 'a' || lower > 'z') continue;
      c = (bits >> (bit++ % 64)) & 1 ? static_cast<char>(lower - 'a' + 'A') : lower;
    }
    out[key] = it.value();
  }
  return out.dump();
}

template <typename Record>
void RoundTrip(std::string_view stored, uint64_t bits, std::string_view what) {
  const rv::Result<Record> record = Unpack<Record>(stored);
  if (!record) return;
  // A time outside the years 0001..9999 reads but cannot be written; that
  // is the writer's error, not a finding.
  const rv::Result<std::string> text = rv::migrate::RecordJson(*record);
  if (!text) return;
  for (const std::string& written : {*text, Recased(*text, bits)}) {
    const rv::Result<Record> back = Unpack<Record>(*rv::GZipData(written));
    if (!back) {
      rv::fuzz::Finding(std::string(what) + " written does not unpack: " + back.error().Message() +
                        "\n" + written);
    }
    rv::fuzz::Check(*back == *record,
                    std::string(what) + " written unpacks as another value\n" + written);
    rv::fuzz::Check(rv::migrate::RecordJson(*back) == *text,
                    std::string(what) + " written twice gives another text\n" + written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const uint64_t bits = rv::TextHash(bytes);
  const rv::Result<std::string> compressed = rv::GZipData(bytes);
  if (!compressed) rv::fuzz::Finding("gzip failed");
  for (std::string_view stored : {bytes, std::string_view(*compressed)}) {
    RoundTrip<GroupReview>(stored, bits, "review");
    RoundTrip<Comment>(stored, bits, "comment");
  }
  return 0;
}
