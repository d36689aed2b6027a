#include "base/gzip_buffer.h"

#include <algorithm>

#include "base/gzip.h"
#include "base/io.h"

namespace rv {
namespace {

// zlib counts input in 32-bit units; larger data is written in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;

Result<void> Compress(std::string_view data, std::string& out) {
  auto writer = NewGzipWriter(NewStringWriter(&out));
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxPiece);
    RV_TRY(writer->Write(data.substr(0, n)));
    data.remove_prefix(n);
  }
  // Close finishes the stream: without its trailer the member is unreadable,
  // so its failure counts like a write failure.
  return writer->Close();
}

}  // namespace

Result<std::string_view> GZipData(std::string_view data, std::string& buffer) {
  buffer.clear();
  if (auto done = Compress(data, buffer); !done) {
    buffer.clear();
    return Fail(std::move(done).error());
  }
  return std::string_view(buffer);
}

Result<std::string> GZipData(std::string_view data) {
  std::string out;
  RV_TRY(Compress(data, out));
  return out;
}

Result<std::string> GUnzipData(std::string_view data, std::string* partial) {
  auto reader = NewGzipReader(NewMemoryReader(data));
  // A stored value is a few hundred bytes: the output starts near what such
  // a text unpacks to and doubles when full, so that a small value costs no
  // large buffer (each one freshly touched memory).
  std::string out(std::max<size_t>(data.size() * 4, 256), '\0');
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    auto got = reader->Read(out.data() + len, out.size() - len);
    if (!got) {
      out.resize(len);
      if (partial) *partial = std::move(out);
      return Fail(std::move(got).error());
    }
    if (*got == 0) break;
    len += *got;
  }
  out.resize(len);
  return out;
}

}  // namespace rv
