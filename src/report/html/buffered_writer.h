// A fixed-size write buffer over a byte sink the caller owns.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace rv::report {

// Collects writes and hands them to the sink in pieces of the buffer's
// size (a write at least that large on an empty buffer goes through
// directly). The first failure of the sink sticks: every later Write and
// Flush returns it and hands nothing more over, so what the sink received
// is a prefix of what was written. Used from one thread at a time.
class BufferedWriter final : public ByteWriter {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // sink is not owned and must outlive this writer; size > 0.
  explicit BufferedWriter(ByteWriter* sink, size_t size = kDefaultSize);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  Result<void> Write(std::string_view data) override;
  // Hands what is buffered to the sink; the sink itself is not flushed or
  // closed (it is the caller's).
  Result<void> Flush();
  // Flush; later writes fail. The sink stays open.
  Result<void> Close() override;

  size_t Size() const { return size_; }
  size_t Buffered() const { return buf_.size(); }

 private:
  Result<void> Hand(std::string_view data);

  ByteWriter* sink_;
  size_t size_;
  std::string buf_;
  std::optional<Error> err_;
  bool closed_ = false;
};

}  // namespace rv::report
