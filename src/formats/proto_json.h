// JSON form of protobuf records: the writer (our own, deterministic) and the
// reader. Every JSON file form of the exchange records uses these.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace rv::formats {

struct JsonWriteOptions {
  // 0: compact, the whole record on one line. N > 0: every member and array
  // element on its own line, indented by N blanks per level.
  int indent = 0;
  // Write the lower-camel JSON names ("reviewData") instead of the schema's
  // field names ("review_data").
  bool camel_case_names = false;
};

// Writing rules: members in declaration order; implicit fields at zero,
// empty lists and maps and absent optional fields are left out; 64-bit
// integers as decimal strings; bytes as padded base64; enumerations by name
// (by number when unnamed); timestamps in RFC 3339 UTC with 0, 3, 6 or 9
// fraction digits; maps sorted by key bytes; minimal escaping; no final line
// feed. Fails on invalid UTF-8 or an out-of-range timestamp.
Result<void> AppendMessageJson(const google::protobuf::Message& message,
                               const JsonWriteOptions& options, std::string* out);
Result<std::string> MessageToJson(const google::protobuf::Message& message,
                                  const JsonWriteOptions& options = {});

// The minimal escape of one byte inside a JSON string (`"`, `\`, or a byte
// below 0x20: the short forms where JSON has one, else \u00XX), appended to
// *out. Every other byte is written as it is.
void AppendJsonEscape(unsigned char c, std::string* out);

// Reads both key forms, skips unknown members (and unknown enumeration
// names), takes 64-bit integers as numbers or strings and null as absent.
// The message is cleared first. Fails on malformed JSON, a value of the
// wrong type, a bad timestamp, bad base64 or invalid UTF-8.
Result<void> MessageFromJson(std::string_view json, google::protobuf::Message* message);
// MessageFromJson for a document from outside the program: a text nested
// deeper than kMaxJsonNesting (base/bounded_json.h) is refused with that
// reader's message before the record is read, so no deeper value reaches
// the protobuf reader; every other text gives what MessageFromJson gives.
Result<void> MessageFromOutsideJson(std::string_view json, google::protobuf::Message* message);

}  // namespace rv::formats
