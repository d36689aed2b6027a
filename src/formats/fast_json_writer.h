// A fast writer for review lines and the journal: a Review in the compact
// JSON form, the journal in the four-blank form, with the schema's field
// names, written from the records' fields directly.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "proto/exchange_pub.pb.h"

namespace rv::formats {

// Appends exactly the bytes (and fails with exactly the errors, out left as
// it was) of AppendMessageJson(review, {}, out): the review in the compact
// form, no final line feed.
Result<void> AppendReviewJson(const proto::Review& review, std::string* out);

// Appends to *parts exactly the bytes (and fails with exactly the errors,
// *parts left as it was) of AppendMessageJson(journal, {.indent = 4}, out),
// as consecutive parts to be written in order. The actions, most of a
// journal, are written on up to `workers` threads besides the calling one
// (0: one fewer than the usable processors) in parts of about a megabyte each.
Result<void> AppendJournalJson(const proto::ReviewModificationJournal& journal,
                               std::vector<std::string>* parts, size_t workers = 0);

}  // namespace rv::formats
