/*
 * Implements BufferedWriter. Every byte reaches the sink through Hand, which records the first
 * sink error; Write, Flush and Close all check that error before anything else.
 */
#include "report/html/buffered_writer.h"

#include <algorithm>
#include <cassert>

namespace rv::report {

BufferedWriter::BufferedWriter(ByteWriter* sink, size_t size) : sink_(sink), size_(size) {
  assert(sink != nullptr && size > 0);
  buf_.reserve(size_);
}

Result<void> BufferedWriter::Hand(std::string_view data) {
  if (err_) return Fail(*err_);
  auto written = sink_->Write(data);
  if (!written) err_ = written.error();
  return written;
}

Result<void> BufferedWriter::Write(std::string_view data) {
  if (err_) return Fail(*err_);
  if (closed_) return Fail("write to a closed buffer");
  while (!data.empty()) {
    // Passes the data whole when nothing is buffered and it fills at least a buffer, which saves a
    // copy. Otherwise the data first tops the buffer up.
    if (buf_.empty() && data.size() >= size_) return Hand(data);
    // Example: size 8 with "ij" buffered and "klmnopqrst" written: n = 6 fills the buffer, it is
    // flushed, and the last 4 bytes stay buffered.
    const size_t n = std::min(size_ - buf_.size(), data.size());
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (buf_.size() == size_) RV_TRY(Flush());
  }
  return {};
}

Result<void> BufferedWriter::Flush() {
  if (err_) return Fail(*err_);
  if (buf_.empty()) return {};
  auto handed = Hand(buf_);
  // The buffer is cleared even when the sink fails; the stored error blocks every later handover
  // anyway.
  buf_.clear();
  return handed;
}

Result<void> BufferedWriter::Close() {
  // A repeated Close does not flush again. It returns the stored error, or success.
  if (closed_) return err_ ? Result<void>(Fail(*err_)) : Result<void>();
  closed_ = true;
  return Flush();
}

}  // namespace rv::report
