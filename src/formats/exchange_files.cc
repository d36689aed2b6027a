#include "formats/exchange_files.h"

#include <google/protobuf/text_format.h>

#include <functional>
#include <span>

#include "base/format.h"
#include "base/parallel.h"
#include "base/time.h"
#include "formats/fast_json_writer.h"
#include "formats/proto_json.h"
#include "formats/proto_utf8.h"

namespace rv::formats {

Result<std::string> SnapshotListingJson(
    const proto::ReviewModificationJournal::SnapshotList& list) {
  return MessageToJson(list, {.indent = 2});
}

std::string ReviewTimeStamp(const proto::Review& review) {
  if (!review.has_review_data() || !review.review_data().has_create_ts()) return {};
  const auto& ts = review.review_data().create_ts();
  auto text = FormatRFC3339(Time{ts.seconds(), ts.nanos(), 0}, Fraction::kNone);
  return text ? *text : std::string();
}

Result<std::string> ProtoText(const google::protobuf::Message& message) {
  RV_TRY(CheckUtf8Fields(message));
  google::protobuf::TextFormat::Printer printer;
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  if (!printer.PrintToString(message, &out)) return Fail(Error("cannot print record as text"));
  return out;
}

namespace {

// A copy without the markup's creation time and the locations' hashes, as
// the text form shows them.
proto::Review Stripped(const proto::Review& review) {
  proto::Review copy = review;
  if (copy.has_review_data()) copy.mutable_review_data()->clear_create_ts();
  for (auto& loc : *copy.mutable_locations()) {
    loc.clear_content_hash();
    loc.clear_trace_hash();
    loc.clear_marker_hash();
  }
  return copy;
}

// One record of the text form: the "TS: " line of the review (of a pair,
// both stamps) and its text without the creation time and the hashes.
Result<void> AppendRecordText(const proto::ReviewDiffReport::ReviewPair& pair, std::string* out) {
  *out += "TS: " + ReviewTimeStamp(pair.v1()) + " -:- " + ReviewTimeStamp(pair.v2()) + "\n";
  proto::ReviewDiffReport::ReviewPair printed = pair;
  if (pair.has_v1()) *printed.mutable_v1() = Stripped(pair.v1());
  if (pair.has_v2()) *printed.mutable_v2() = Stripped(pair.v2());
  *out += RV_TRY(ProtoText(printed));
  out->push_back('\n');
  return {};
}
Result<void> AppendRecordText(const proto::Review& review, std::string* out) {
  *out += "TS: " + ReviewTimeStamp(review) + "\n";
  *out += RV_TRY(ProtoText(Stripped(review)));
  out->push_back('\n');
  return {};
}

// The text form: each section's heading, then its records, encoded on
// every core and handed to write in order.
Result<void> WriteTextForm(const proto::ReviewDiffReport& report,
                           const std::function<Result<void>(std::string_view)>& write) {
  auto section = [&](std::string_view heading, const auto& records) -> Result<void> {
    RV_TRY(write(heading));
    return WriteInOrder(
        static_cast<size_t>(records.size()),
        [&](size_t i, std::string* out) {
          return AppendRecordText(records[static_cast<int>(i)], out);
        },
        [&](std::string& bytes, std::span<const size_t>) { return write(bytes); });
  };
  RV_TRY(section("Matched:\n", report.matched()));
  RV_TRY(section("Only V1:\n", report.only_v1()));
  return section("Only V2:\n", report.only_v2());
}

// The first record of the list that is not UTF-8 throughout, on every core.
template <typename Records>
Result<void> FirstRecordNotUtf8(const Records& records) {
  return FirstFailure(static_cast<size_t>(records.size()),
                      [&](size_t i) { return CheckUtf8Fields(records[static_cast<int>(i)]); });
}

}  // namespace

std::optional<int> DiffReportJsonIndent(std::string_view format) {
  if (format == "json") return 0;
  if (format == "jsonf" || format.empty()) return 4;
  return std::nullopt;
}

Result<void> CheckDiffReportFormat(std::string_view format) {
  if (DiffReportJsonIndent(format) || format == "text") return {};
  return Fail(Errorf("unknown format %s; one of %s", QuotedExcerpt(format),
                     QuotedList(kDiffReportFormats)));
}

Result<void> CheckDiffReport(const proto::ReviewDiffReport& report, std::string_view format) {
  if (DiffReportJsonIndent(format)) return CheckDiffReportJson(report);
  if (format != "text") return {};
  // A record's text is printed to memory, which fails only on text that is
  // not UTF-8; the creation times and hashes the text form leaves out are
  // not text.
  RV_TRY(FirstRecordNotUtf8(report.matched()));
  RV_TRY(FirstRecordNotUtf8(report.only_v1()));
  return FirstRecordNotUtf8(report.only_v2());
}

Result<void> WriteDiffReport(const proto::ReviewDiffReport& report, std::string_view format,
                             const std::function<Result<void>(std::string_view)>& write) {
  if (const std::optional<int> indent = DiffReportJsonIndent(format)) {
    return WriteDiffReportJson(report, *indent, write);
  }
  if (format == "text") return WriteTextForm(report, write);
  return {};
}

}  // namespace rv::formats
