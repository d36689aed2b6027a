// Helpers shared by the fuzz targets.
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/utf8.h"

namespace rv::fuzz {

// A finding that is not a crash by itself (two readers disagree, a round
// trip changes the value): prints what went wrong and aborts, so the fuzzer
// keeps the input and the replay test fails.
[[noreturn]] inline void Finding(std::string_view what) {
  std::fprintf(stderr, "fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what) {
  if (!ok) Finding(what);
}

// A refusal quotes its input as an excerpt: its message is one line of
// UTF-8 without a control byte, whatever bytes the input holds.
inline void CheckQuotesExcerpts(const Error& refusal) {
  const std::string& m = refusal.Message();
  Check(utf8::Valid(m), "a refusal's message is not UTF-8: " + m);
  Check(std::none_of(m.begin(), m.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
        "a refusal's message holds a control byte: " + m);
}

// The input cut into `parts` pieces: each but the last ends at the next
// separator (which no piece holds), the last takes the rest; the pieces the
// input runs out before are empty.
inline std::vector<std::string_view> SplitInto(std::string_view input, char separator,
                                               size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const size_t end = input.find(separator);
    if (end == std::string_view::npos) break;
    out.push_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  out.push_back(input);
  out.resize(parts);
  return out;
}

// Silences protobuf's log for the whole run: it logs every text that is not
// UTF-8 it refuses to decode, which the decoder's error says as well.
inline void QuietProtobufLog() {
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
}

// A reader over memory the caller keeps alive that hands out few bytes per
// call: 1 to max_chunk, in a cycle whose start the seed picks. Code that
// expects a read to fill its buffer, or a record to arrive in one piece,
// meets its short reads here.
class TrickleReader final : public ByteReader {
 public:
  TrickleReader(std::string_view data, size_t max_chunk, size_t seed)
      : data_(data), max_chunk_(std::max<size_t>(max_chunk, 1)), step_(seed) {}

  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, data_.size(), 1 + step_++ % max_chunk_});
    if (k > 0) std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t max_chunk_;
  size_t step_;
};

}  // namespace rv::fuzz
