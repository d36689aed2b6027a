// The UTF-8 check of a protobuf record, for the writers that would not make
// it themselves: the wire encoder writes an invalid text field as it is
// (which every reader then refuses) and the text form fails without naming
// the field, so the review stream and the text forms check first.
#pragma once

#include <google/protobuf/message.h>

#include "base/error.h"

namespace rv::formats {

// Fails when a text field (not bytes) anywhere in the record, map keys and
// values included, is not valid UTF-8; names the field.
Result<void> CheckUtf8Fields(const google::protobuf::Message& message);

}  // namespace rv::formats
