#include "formats/exchange_files.h"

#include <google/protobuf/text_format.h>

#include "base/time.h"
#include "formats/fast_json_writer.h"
#include "formats/proto_json.h"
#include "formats/proto_utf8.h"

namespace rv::formats {

Result<std::vector<std::string>> JournalJsonParts(const proto::ReviewModificationJournal& journal) {
  std::vector<std::string> parts;
  RV_TRY(AppendJournalJson(journal, &parts));
  return parts;
}

Result<std::string> JournalJson(const proto::ReviewModificationJournal& journal) {
  std::vector<std::string> parts = RV_TRY(JournalJsonParts(journal));
  size_t size = 0;
  for (const auto& part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const auto& part : parts) text += part;
  return text;
}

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

Result<std::string> TextForm(const proto::ReviewDiffReport& report) {
  std::string out;
  out.reserve(1 << 20);
  out += "Matched:\n";
  for (const auto& pair : report.matched()) {
    out += "TS: " + ReviewTimeStamp(pair.v1()) + " -:- " + ReviewTimeStamp(pair.v2()) + "\n";
    proto::ReviewDiffReport::ReviewPair printed = pair;
    if (pair.has_v1()) *printed.mutable_v1() = Stripped(pair.v1());
    if (pair.has_v2()) *printed.mutable_v2() = Stripped(pair.v2());
    out += RV_TRY(ProtoText(printed));
    out += '\n';
  }
  const std::pair<const char*, const google::protobuf::RepeatedPtrField<proto::Review>*> only[] = {
      {"Only V1:\n", &report.only_v1()}, {"Only V2:\n", &report.only_v2()}};
  for (const auto& [heading, reviews] : only) {
    out += heading;
    for (const auto& review : *reviews) {
      out += "TS: " + ReviewTimeStamp(review) + "\n";
      out += RV_TRY(ProtoText(Stripped(review)));
      out += '\n';
    }
  }
  return out;
}

}  // namespace

std::optional<int> DiffReportJsonIndent(std::string_view format) {
  if (format == "json") return 0;
  if (format == "jsonf" || format.empty()) return 4;
  return std::nullopt;
}

Result<std::string> DiffReportText(const proto::ReviewDiffReport& report, std::string_view format) {
  if (const std::optional<int> indent = DiffReportJsonIndent(format)) {
    std::string text;
    RV_TRY(WriteDiffReportJson(report, *indent, [&](std::string_view bytes) -> Result<void> {
      text += bytes;
      return {};
    }));
    return text;
  }
  if (format == "text") return TextForm(report);
  return std::string();
}

}  // namespace rv::formats
