// The length-prefixed review stream: records of an unsigned 32-bit
// little-endian length followed by that many bytes of a wire-encoded Review.
// No header, trailer or count; a length of 0 is an empty review.
#pragma once

#include <string>

#include "base/io.h"
#include "proto/exchange_pub.pb.h"

namespace rv::formats {

// Appends one record. Fails on invalid UTF-8 in a text field (the wire
// encoder itself would write it).
Result<void> AppendStreamRecord(const proto::Review& review, std::string* out);

// Reads records one by one. The buffer grows as bytes arrive, so a corrupt
// length cannot make it allocate more than the input holds.
class ReviewStreamReader {
 public:
  explicit ReviewStreamReader(ByteReader& in) : in_(in) {}
  // Reads the next record into review: true when one was read, false at the
  // end of the stream (exactly at a record boundary). Input that ends inside
  // a length or a record, malformed wire data and invalid UTF-8 fail.
  Result<bool> Next(proto::Review* review);

 private:
  // Reads exactly n bytes into buf_ (appending); returns how many arrived.
  Result<size_t> ReadUpTo(size_t n);
  ByteReader& in_;
  std::string buf_;
  size_t records_ = 0;
};

}  // namespace rv::formats
