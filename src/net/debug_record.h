// Debug records of HTTP exchanges, with secrets masked.
//
// Masked: the values of headers that carry credentials (Authorization,
// Cookie, and any name with "token", "password" or "secret" in it), the
// values of JSON members and query or form keys with such names, and every
// occurrence of the request's bearer token. Bodies that are neither JSON nor
// text, multipart bodies and streamed reply bodies are shown by size only,
// and so is JSON that is malformed or nested deeper than kMaxJsonNesting
// (base/bounded_json.h) under a JSON type, or nested that deep under a text
// type.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/http.h"

namespace rv::net {

// What replaces a masked value.
inline constexpr std::string_view kMasked = "*****";

// True when a header, JSON member or query key of this name holds a secret.
bool IsSecretName(std::string_view name);

// A body as it is shown in a record: masked JSON, text, or its size.
std::string ShowBody(std::string_view content_type, std::string_view body);

struct Exchange {
  const Request* request = nullptr;
  // The reply, or null when none arrived.
  const Response* response = nullptr;
  bool body_streamed = false;  // the reply body went to the caller unread
  std::string failure;         // the transport failure, when there was one
  std::chrono::system_clock::time_point received;
  std::chrono::microseconds taken{0};
};

// The record of one exchange: a request part (method, path with query,
// protocol, host, headers, body) and a reply part (status, protocol, time
// received, time taken, headers, body), every line behind the local date
// and time with microseconds; ends with a line feed.
std::string FormatDebugRecord(const Exchange& exchange);

}  // namespace rv::net
