// Writers of the reply envelope: to an HTTP response or to any byte sink.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "formats/rest/envelope.h"

namespace rv::formats {

// The part of an HTTP response that the envelope writers use. Headers are
// set before the status, and the status is sent before the body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void WriteStatus(int code) = 0;
  virtual Result<void> WriteBody(std::string_view data) = 0;
};

// Each writer below logs a failure to encode or to write at the error level
// of the process logger and returns it. The JSON is the compact text of
// JsonText, without a trailing line feed.

// Sets "Content-Type: application/json" and writes the whole envelope.
Result<void> WriteJSON(const QueryResult& result, ResponseWriter& response);
// Sets the content type, sends the status code, then writes the envelope.
Result<void> WriteJsonWithStatus(const QueryResult& result, ResponseWriter& response, int status);
// Writes the envelope to the sink, without any header.
Result<void> WriteRAW(const QueryResult& result, ByteWriter& writer);
// Sets the content type and writes only the payload, indented by four
// blanks per level.
Result<void> WriteFormattedJSON(const QueryResult& result, ResponseWriter& response);

// A compact JSON text laid out one member or element per line, each level
// indented by one more indent, with one blank after each colon; empty
// objects and lists stay "{}" and "[]". Texts inside strings are kept as
// they are, escapes included. The input must be valid JSON.
std::string IndentJSON(std::string_view compact, std::string_view indent);

}  // namespace rv::formats
