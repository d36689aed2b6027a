#pragma once

#include <google/protobuf/message.h>

#include "base/error.h"

namespace rv::formats {

// Fails when a text field (not bytes) anywhere in the record, map keys and
// values included, is not valid UTF-8; names the field.
Result<void> CheckUtf8Fields(const google::protobuf::Message& message);

}  // namespace rv::formats
