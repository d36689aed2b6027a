// A fast writer for review lines: a Review in the compact JSON form with the
// schema's field names, written from the record's fields directly.
#pragma once

#include <string>

#include "base/error.h"
#include "proto/exchange_pub.pb.h"

namespace rv::formats {

// Appends exactly the bytes (and fails with exactly the errors, out left as
// it was) of AppendMessageJson(review, {}, out): the review in the compact
// form, no final line feed.
Result<void> AppendReviewJson(const proto::Review& review, std::string* out);

}  // namespace rv::formats
