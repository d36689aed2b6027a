/*
 * Scan hands out lines from buf_, whose unread bytes lie between start_ and end_. Each complete
 * line is returned as a view into buf_. Only when no line feed is buffered does it move the unread
 * bytes to the front, double a full buffer up to max_line_, and read more.
 */
#include "base/scanner.h"

#include <cstring>

namespace rv {

Scanner::Scanner(ByteReader& in, size_t max_line) : in_(in), max_line_(max_line) {
  buf_.resize(std::min(kInitialBuffer, max_line_));
}

bool Scanner::Scan() {
  // Once a read failure or an over-long line is recorded, every later Scan returns false without
  // reading.
  if (err_) return false;
  for (;;) {
    const char* base = buf_.data();
    if (const void* nl = std::memchr(base + start_, '\n', end_ - start_)) {
      const size_t at = static_cast<const char*>(nl) - base;
      size_t len = at - start_;
      if (len && base[start_ + len - 1] == '\r') --len;
      line_ = std::string_view(base + start_, len);
      // The view points into buf_, so it holds only until the next Scan, which may move or
      // reallocate those bytes.
      start_ = at + 1;
      return true;
    }
    if (eof_) {
      if (start_ == end_) return false;
      size_t len = end_ - start_;
      if (base[start_ + len - 1] == '\r') --len;
      line_ = std::string_view(base + start_, len);
      start_ = end_;
      return true;
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= max_line_) {
        err_ = Error("token too long");
        return false;
      }
      // With the defaults the size goes 131072, 262144, and so on, and the last step is capped at
      // max_line_. A line still without a line feed in a full buffer of max_line_ bytes fails.
      buf_.resize(std::min(buf_.size() * 2, max_line_));
    }
    auto got = in_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!got) {
      err_ = std::move(got).error();
      return false;
    }
    // A zero-byte read only marks the end; the next pass through the loop still returns any final
    // unterminated line.
    if (*got == 0) eof_ = true;
    end_ += *got;
  }
}

}  // namespace rv
