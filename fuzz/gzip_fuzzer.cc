// gzip streams. The input is read as gzip twice: from memory in large reads,
// and over a source that hands out few bytes at a time into small output
// buffers; both must agree. It is also compressed, written in pieces, and
// must decompress to itself both ways.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/gzip.h"
#include "base/gzip_buffer.h"
#include "fuzz_support.h"

namespace {

// Reads everything from a gzip reader over a trickling source, asking for
// 1 to 13 bytes at a time. Fails as the reader does.
rv::Result<std::string> TrickleUnzip(std::string_view gz, size_t seed) {
  auto reader = RV_TRY(rv::OpenGzipReader(std::make_unique<rv::fuzz::TrickleReader>(gz, 5, seed)));
  std::string out;
  char buf[13];
  for (size_t step = seed;; ++step) {
    const size_t got = RV_TRY(reader->Read(buf, 1 + step % sizeof(buf)));
    if (got == 0) return out;
    out.append(buf, got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string partial;
  const rv::Result<std::string> whole = rv::GUnzipData(bytes, &partial);
  const rv::Result<std::string> trickle = TrickleUnzip(bytes, size);
  rv::fuzz::Check(whole.has_value() == trickle.has_value(),
                  "short reads change whether it inflates");
  if (whole) {
    rv::fuzz::Check(*whole == *trickle, "short reads change what it inflates to");
  }

  // Round trip, the input written in pieces of 1 to 97 bytes.
  std::string gz;
  auto writer = rv::NewGzipWriter(rv::NewStringWriter(&gz));
  for (size_t at = 0, step = 0; at < size; ++step) {
    const size_t n = std::min(size - at, 1 + step * 31 % 97);
    if (!writer->Write(bytes.substr(at, n))) rv::fuzz::Finding("gzip write failed");
    at += n;
  }
  if (!writer->Close()) rv::fuzz::Finding("gzip close failed");
  const rv::Result<std::string> back = rv::GUnzipData(gz);
  rv::fuzz::Check(back.has_value() && *back == bytes, "compress, decompress changes the data");
  const rv::Result<std::string> back_trickle = TrickleUnzip(gz, 0);
  rv::fuzz::Check(back_trickle.has_value() && *back_trickle == bytes,
                  "compress, decompress with short reads changes the data");
  return 0;
}
