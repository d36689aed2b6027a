// Line reader used for review files, markup exports and rule files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"

namespace rv {

// Splits its input into lines: a line ends at a line feed, one carriage
// return before it is dropped, and a last line without a line feed counts.
// The buffer starts at kInitialBuffer bytes and grows to kMaxLine; a line
// that does not fit is a read failure ("token too long").
class Scanner {
 public:
  static constexpr size_t kInitialBuffer = 131072;
  static constexpr size_t kMaxLine = 33554432;

  explicit Scanner(ByteReader& in, size_t max_line = kMaxLine);

  // Advances to the next line; false at the end of the input or on failure.
  bool Scan();
  // The current line, valid until the next Scan.
  std::string_view Text() const { return line_; }
  // The read failure that stopped Scan, if any.
  const std::optional<Error>& Err() const { return err_; }

 private:
  ByteReader& in_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  std::string_view line_;
  std::optional<Error> err_;
};

}  // namespace rv
