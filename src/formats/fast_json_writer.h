// A fast writer for review lines, the journal and the diff report: a Review
// in the compact JSON form, the journal in the four-blank form, the diff
// report in either, with the schema's field names, written from the
// records' fields directly.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/exchange_pub.pb.h"

namespace rv::formats {

// The writers below are written against the schema member by member:
// CheckJsonWriterCases() is the error each of them fails with first,
// whatever its record, when a message type they write has a member they
// have no case for (the schema grew without them), naming the member and
// its message type. Found once; check it before opening a file that is to
// hold their text. What follows holds when it passes.
Result<void> CheckJsonWriterCases();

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

// CheckJsonWriterCases()'s error, else the error AppendMessageJson(report,
// {.indent = n}, out) fails with (the same for every n), or none. The lists
// are checked on up to `workers` threads besides the calling one (0: one
// fewer than the usable processors). Once it passes, WriteDiffReportJson
// fails only when `write` does.
Result<void> CheckDiffReportJson(const proto::ReviewDiffReport& report, size_t workers = 0);

// Hands to `write`, in consecutive non-empty pieces, exactly the bytes of
// AppendMessageJson(report, {.indent = indent}, out) for indent 0 (compact)
// or 4. The report's lists are encoded on up to `workers` threads besides
// the calling one (0: one fewer than the usable processors) in pieces of
// about a megabyte, a bounded number of them in memory at once; `write`
// runs on the calling thread. Returns the first failure, write's or the
// encoding's (AppendMessageJson's error); nothing is handed over after it,
// but the pieces before it were: check the report first when a failure
// must leave nothing written.
Result<void> WriteDiffReportJson(const proto::ReviewDiffReport& report, int indent,
                                 const std::function<Result<void>(std::string_view)>& write,
                                 size_t workers = 0);

}  // namespace rv::formats
