// The file forms of the diff report and the snapshot listing (the journal's
// is formats::WriteJournalJson).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/exchange_pub.pb.h"

namespace rv::formats {

// The invariants listing: multi-line JSON, two blanks per level, no final
// line feed.
Result<std::string> SnapshotListingJson(const proto::ReviewModificationJournal::SnapshotList& list);

// The diff report's forms, by format word (compared exactly): "json"
// compact JSON, "jsonf" or "" four-blank JSON, "text" the sectioned text
// form, anything else an empty text.
//
// The indent of a JSON form's word (0 for "json", 4 for "jsonf" or ""), or
// none for the other words.
std::optional<int> DiffReportJsonIndent(std::string_view format);
// The words that name a form of the report, besides "" (the same as "jsonf").
inline constexpr std::array<std::string_view, 3> kDiffReportFormats = {"json", "jsonf", "text"};
// Refuses a word that names no form of the report, whose report would be
// empty: "unknown format %q; one of " and the words.
Result<void> CheckDiffReportFormat(std::string_view format);
// The encoding error WriteDiffReport(report, format, ...) fails with, or
// none, found on every core without encoding the text whole.
Result<void> CheckDiffReport(const proto::ReviewDiffReport& report, std::string_view format);
// Hands the bytes of the report in `format` to write in consecutive pieces,
// never empty; the report's lists are encoded on every core, a bounded
// number of pieces ahead of the writing, on which write runs on the calling
// thread. Returns the first failure, write's or the encoding's; nothing is
// handed over after it, but the pieces before it were: check the report
// first when a failure must leave nothing written.
Result<void> WriteDiffReport(const proto::ReviewDiffReport& report, std::string_view format,
                             const std::function<Result<void>(std::string_view)>& write);

// The "TS: " stamp of a review: its markup's creation time in RFC 3339 UTC
// without fraction digits, or empty.
std::string ReviewTimeStamp(const proto::Review& review);

// The protobuf text form (two-blank indent, UTF-8 unescaped) of a record.
Result<std::string> ProtoText(const google::protobuf::Message& message);

}  // namespace rv::formats
