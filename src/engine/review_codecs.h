// The two external forms of review lists: review list lines (compact JSON,
// one review per line) and the length-prefixed review stream.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "engine/review_matcher.h"

namespace rv::engine {

// Both are the formats' own codecs (formats/review_file.h,
// formats/review_stream.h); what this layer adds is the context and the
// wording of its errors.

// Writes each review as its review list line (compact JSON), the line and
// its line feed as two writes per review, so out is expected to buffer. The
// lines are encoded on several threads, a few megabytes ahead of what is
// written; out is written from the calling thread only. A cancelled ctx
// returns ctx's error unchanged; it is looked at before each review. Errors:
// "cannot encode review data %w", "cannot write data to out %w". What was
// written before a failure stays written.
Result<void> MarshallToJSON(const Context& ctx, const ReviewList& reviews, ByteWriter& out);
// The error MarshallToJSON fails with first, whatever its list and before
// it writes anything, or none: "cannot encode review data %w" with
// formats::CheckJsonWriterCases()'s error. Check it before opening out.
Result<void> CheckMarshallToJSON();

// Writes each review as a record of the review stream: its 4-byte
// little-endian length, then its wire encoding (deterministic, map entries
// by key), as two writes, encoded as the lines are. A cancelled ctx returns
// ctx's error unchanged.
// Errors: "cannot marshall data %w" (a text field that is not UTF-8, a
// review over formats::kMaxStreamRecord), "cannot write message length %w",
// "cannot write message %w".
Result<void> MarshallToProto(const Context& ctx, const ReviewList& reviews, ByteWriter& out);

// Reads a review stream to its end, which must fall on a record boundary.
// Unknown fields are kept; a record of length 0 is an empty review. Errors,
// with nothing returned: "canceled %w" (ctx, looked at before each record),
// "cannot read data %w" (the source's error, "EOF" when a record's bytes are
// missing, "unexpected EOF" when a length or record is cut short),
// "cannot unmarshal proto data %w" (a record over formats::kMaxStreamRecord,
// refused as soon as its length is read; malformed wire data). The record
// buffer grows with the bytes that actually arrive, so a corrupt length
// costs no more memory than the input holds.
Result<ReviewList> UnmarshallProto(const Context& ctx, ByteReader& in);

}  // namespace rv::engine
