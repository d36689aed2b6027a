// The reply envelope that wraps most REST replies, and the reader that takes
// the payload out of it.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "formats/rest/json_fields.h"

namespace rv::formats {

struct QueryResult {
  std::string status;
  std::string message;
  Json result;            // the payload, any JSON value; null when absent
  bool is_empty = false;  // set by the side that builds the reply; never in JSON

  bool IsEmpty() const { return is_empty; }
  bool operator==(const QueryResult&) const = default;
};

// clang-format off
template <>
inline constexpr auto kJsonKeys<QueryResult> = std::tuple{
    Always("status", &QueryResult::status),
    IfNotEmpty("message", &QueryResult::message),
    IfNotEmpty("result", &QueryResult::result),
    NotInJson(&QueryResult::is_empty),
};
// clang-format on

namespace json_internal {

// A reply seen as a record with the single key "result"; "status" and
// "message" are not read.
template <typename T>
struct Payload {
  T result{};
};
template <typename T>
void ReadFields(FieldReader& r, Payload<T>* v) {
  r.Get("result", &v->result);
}

}  // namespace json_internal

// The payload of an envelope reply body, read as T (a record, or a list or
// map of records). A reply without "result", or with null there, gives the
// empty T. Fails when the body is not JSON, is not an object, or the payload
// does not read as T; an error names where ("result[3].line").
template <typename T>
Result<T> DecodeEnvelope(std::string_view body) {
  json_internal::Payload<T> payload = RV_TRY(FromJsonText<json_internal::Payload<T>>(body));
  return std::move(payload.result);
}

}  // namespace rv::formats
