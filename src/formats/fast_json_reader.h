// A fast reader for messages in the protobuf JSON mapping, for the review
// lines that loading spends its time on.
//
// It reads the plain forms writers produce (the schema's field names or their
// lower-camel forms, strings without \u escapes, non-negative integers as
// numbers or digit strings, true/false, padded base64, UTC timestamps,
// objects, arrays, maps of texts) and declines everything else, so that the
// caller hands the text to protobuf's own parser, which decides and words the
// errors. Whatever it accepts gives the message protobuf's parser gives
// (with unknown fields ignored).
#pragma once

#include <google/protobuf/message.h>

#include <string_view>

namespace rv::formats {

// Fills the cleared message from the JSON text and returns true, or returns
// false (the message then holds anything) when the text is not of the forms
// above. `padded`: at least 64 readable bytes follow the text in memory, so
// it need not be copied.
bool FastMessageFromJson(std::string_view json, google::protobuf::Message* message, bool padded);

}  // namespace rv::formats
