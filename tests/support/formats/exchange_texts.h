// The journal and the diff report as one text each, collected from the
// streamed writers the tool writes them with: what tests compare written
// files and encodings with.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/exchange_pub.pb.h"

namespace rv::test_support {

// The journal file's text (formats::WriteJournalJson's bytes, in order).
Result<std::string> JournalJson(const proto::ReviewModificationJournal& journal);

// The diff report in `format` (formats::WriteDiffReport's bytes, in order):
// its error when it cannot be encoded.
Result<std::string> DiffReportText(const proto::ReviewDiffReport& report, std::string_view format);

}  // namespace rv::test_support
