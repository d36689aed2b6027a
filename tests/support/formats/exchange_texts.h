// The journal and the diff report as one text each, collected from the
// streamed writers the tool writes them with: what tests compare written
// files and encodings with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/exchange_pub.pb.h"

namespace rv::test_support {

// The journal file's text (formats::WriteJournalJson's bytes, in order).
Result<std::string> JournalJson(const proto::ReviewModificationJournal& journal);

// Appends to *parts the pieces formats::WriteJournalJson hands over, in
// order, encoded on up to `workers` threads besides the calling one (0: one
// fewer than the usable processors). On failure *parts is left as it was.
Result<void> AppendJournalJson(const proto::ReviewModificationJournal& journal,
                               std::vector<std::string>* parts, size_t workers = 0);

// The diff report in `format` (formats::WriteDiffReport's bytes, in order):
// its error when it cannot be encoded.
Result<std::string> DiffReportText(const proto::ReviewDiffReport& report, std::string_view format);

}  // namespace rv::test_support
