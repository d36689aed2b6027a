// A fast writer for review lines and the journal: a Review in the compact
// JSON form, the journal in the four-blank form, with the schema's field
// names, written from the records' fields directly.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "proto/exchange_pub.pb.h"

namespace rv::formats {

// Appends exactly the bytes (and fails with exactly the errors, out left as
// it was) of AppendMessageJson(review, {}, out): the review in the compact
// form, no final line feed.
Result<void> AppendReviewJson(const proto::Review& review, std::string* out);

// Hands exactly the bytes of AppendMessageJson(journal, {.indent = 4}, out)
// to `write` in consecutive pieces as they are encoded, so that the text is
// never held whole: the actions, most of a journal, are encoded on up to
// `workers` threads besides the calling one (0: one fewer than the usable
// processors) in pieces of about a megabyte, a bounded number ahead of the
// writing. `write` may take the bytes it is given. The first failure ends
// it: an encoding failure as AppendMessageJson gives it (the pieces before
// it were handed over), or write's own.
Result<void> WriteJournalJson(const proto::ReviewModificationJournal& journal,
                              const std::function<Result<void>(std::string& bytes)>& write,
                              size_t workers = 0);

// Appends to *parts exactly the bytes (and fails with exactly the errors,
// *parts left as it was) of AppendMessageJson(journal, {.indent = 4}, out),
// as consecutive parts to be written in order. The actions, most of a
// journal, are written on up to `workers` threads besides the calling one
// (0: one fewer than the usable processors) in parts of about a megabyte each.
Result<void> AppendJournalJson(const proto::ReviewModificationJournal& journal,
                               std::vector<std::string>* parts, size_t workers = 0);

}  // namespace rv::formats
