// The length-prefixed review stream: records of an unsigned 32-bit
// little-endian length followed by that many bytes of a wire-encoded Review.
// No header, trailer or count; a length of 0 is an empty review.
#pragma once

#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "proto/exchange_pub.pb.h"

namespace rv::formats {

// Bytes of a record's length.
inline constexpr size_t kStreamLengthBytes = 4;
// The largest review either side handles: protobuf encodes and decodes at
// most 2 GiB - 1 bytes (its sizes are int), less than the length allows.
inline constexpr size_t kMaxStreamRecord = INT_MAX;

// Appends one record: the length, then the wire encoding, deterministic (map
// entries by key), so that equal reviews give equal bytes. Errors, with out
// left as it was: invalid UTF-8 in a text field (the wire encoder itself
// would write it; readers refuse it), "review of %v bytes is too large to
// encode" (over kMaxStreamRecord), "cannot encode review".
Result<void> AppendStreamRecord(const proto::Review& review, std::string* out);

// Refuses a record length over kMaxStreamRecord: "record of %v bytes is too
// large to decode".
Result<void> CheckStreamRecordLength(size_t length);

// Decodes the bytes of one record (without its length) into review. Unknown
// fields are kept; no bytes are an empty review. Errors: those of
// CheckStreamRecordLength, "invalid wire-format data" (malformed data, or
// text that is not UTF-8).
Result<void> DecodeStreamRecord(std::string_view record, proto::Review* review);

// Reads records one by one. The source is read through a small buffer (so
// the reader reads ahead of the record it returns), so that the many short
// reads of lengths and small records do not each reach it. The record buffer
// is reused for every record that fits; for a longer one it grows
// (doubling, up to twice the record's length) only as the record's bytes
// arrive, so that a corrupt length claims no more memory, and costs no more
// time, than the bytes the input holds.
class ReviewStreamReader {
 public:
  explicit ReviewStreamReader(ByteReader& in);
  ReviewStreamReader(const ReviewStreamReader&) = delete;
  ReviewStreamReader& operator=(const ReviewStreamReader&) = delete;

  // The next record's length; nullopt at the end of the stream, exactly at
  // a record boundary. Errors: the source's own, "unexpected EOF" when the
  // input ends inside the length. After an error the position in the stream
  // is lost: read no further.
  Result<std::optional<size_t>> NextLength();
  // The bytes of the record whose length NextLength has just given, valid
  // until the next call. Errors: the source's own, "EOF" when the input ends
  // right after the length, "unexpected EOF" when it ends inside the record.
  Result<std::string_view> RecordBytes(size_t length);
  // NextLength, then RecordBytes; nullopt at the end of the stream. A length
  // that CheckStreamRecordLength refuses fails with its error as soon as it
  // is read, before any byte of its record. Errors: those of the three.
  Result<std::optional<std::string_view>> NextRecord();
  // NextRecord, then DecodeStreamRecord: true when a review was read into
  // review, false at the end of the stream. Errors: those of both.
  Result<bool> Next(proto::Review* review);

 private:
  static constexpr size_t kSourceBuffer = 4096;
  static constexpr size_t kInitialRecordBuffer = 1024;

  // Reads n bytes into dst unless the input ends first; returns how many.
  Result<size_t> ReadFull(char* dst, size_t n);

  ByteReader& in_;
  char source_[kSourceBuffer];
  size_t pos_ = 0, end_ = 0;  // the unread bytes of source_
  bool eof_ = false;
  std::string record_;
};

}  // namespace rv::formats
