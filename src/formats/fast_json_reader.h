// A fast reader for review lines: the protobuf JSON mapping of a Review,
// read straight into the record's fields in one pass over the text.
//
// It reads the forms writers produce and protobuf's parser accepts: the
// schema's field names or their lower-camel forms; strings with any JSON
// escape (\u escapes and surrogate pairs included) and raw control
// characters; unsigned integers as JSON numbers (an integer, or a fraction
// or exponent whose value is a whole number of at most 2^53) or as strings
// of digits with an optional '+' and leading zeros; true/false; padded
// standard base64; UTC timestamps; objects, arrays and maps of texts;
// unknown members with any valid JSON value. It declines everything else
// (null, a member given twice, invalid UTF-8, a lone surrogate, other
// blanks than JSON's, numbers beyond double's range, ...), so that the
// caller hands the text to protobuf's own parser, which decides and words
// the errors. Whatever it accepts gives the record protobuf's parser gives
// (with unknown members ignored).
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/exchange_pub.pb.h"

namespace rv::formats {

// What may be read past a text's end. kPadded: at least 64 readable bytes
// follow the text in memory, so that strings are scanned a word at a time up
// to the text's end.
enum class Padding : uint8_t { kNone, kPadded };

// Fills the cleared review from the JSON text and returns true, or returns
// false (the review then holds anything) when the text is not of the forms
// above.
bool FastReviewFromJson(std::string_view json, proto::Review* review, Padding padding);

}  // namespace rv::formats
