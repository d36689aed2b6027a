/*
 * Encodes a QueryResult with ToJson and JsonText and sends the text to a ResponseWriter or a
 * ByteWriter. Each public writer passes its result through Logged, so an encoding failure or a
 * write failure is logged once and then returned. The response writers set the header first, then
 * the status if there is one, and then the body. IndentJSON scans the text one character at a time
 * and tracks whether it is inside a string, so brackets, commas and colons inside texts are copied
 * unchanged.
 */
#include "server/rest/query_result_writers.h"

#include "base/logger.h"

namespace rv::formats {
namespace {

constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kJsonType = "application/json";

// Logs a failure at the error level and hands it back.
Result<void> Logged(Result<void> result) {
  // A success passes through untouched, and only an error is logged.
  if (!result) GlobalLogger().Error(result.error());
  return result;
}

Result<std::string> EnvelopeText(const QueryResult& result) {
  // RV_TRY returns the encoding error early, so nothing is written when ToJson fails.
  OrderedJson json = RV_TRY(ToJson(result));
  return JsonText(json);
}

Result<void> WriteEnvelope(const QueryResult& result, ResponseWriter& response) {
  const std::string text = RV_TRY(EnvelopeText(result));
  return response.WriteBody(text);
}

// With depth 2 and an indent of two blanks, this appends a line feed followed by four blanks.
void NewLine(std::string* out, std::string_view indent, int depth) {
  out->push_back('\n');
  for (int i = 0; i < depth; ++i) out->append(indent);
}

}  // namespace

Result<void> WriteJSON(const QueryResult& result, ResponseWriter& response) {
  response.SetHeader(kContentType, kJsonType);
  return Logged(WriteEnvelope(result, response));
}

Result<void> WriteJsonWithStatus(const QueryResult& result, ResponseWriter& response, int status) {
  response.SetHeader(kContentType, kJsonType);
  response.WriteStatus(status);
  return Logged(WriteEnvelope(result, response));
}

Result<void> WriteRAW(const QueryResult& result, ByteWriter& writer) {
  // The lambda gathers the encoding failure and the write failure into one Result, so Logged sees
  // either of them.
  return Logged([&]() -> Result<void> {
    const std::string text = RV_TRY(EnvelopeText(result));
    return writer.Write(text);
  }());
}

Result<void> WriteFormattedJSON(const QueryResult& result, ResponseWriter& response) {
  response.SetHeader(kContentType, kJsonType);
  return Logged([&]() -> Result<void> {
    // Only the payload in result.result is encoded here, so the status field of the envelope is
    // not written.
    const OrderedJson payload = RV_TRY(ToJson(result.result));
    return response.WriteBody(IndentJSON(JsonText(payload), "    "));
  }());
}

std::string IndentJSON(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false, escaped = false;
  // Set after an opening bracket: the line break waits for the next
  // character, so that an empty object or list stays on one line.
  bool open = false;
  for (const char c : compact) {
    // After a backslash, escaped makes the next character count as text, so \" does not end the
    // string.
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // For "{}", the '{' raises depth to 1 and sets open, then '}' lowers depth back to 0 with no
    // line break, which keeps "{}".
    if (open) {
      open = false;
      if (c == '}' || c == ']') {
        --depth;
        out.push_back(c);
        continue;
      }
      NewLine(&out, indent, depth);
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        ++depth;
        open = true;
        break;
      case '}':
      case ']':
        // Depth drops before the line break, so the closing bracket lines up with the line of its
        // opening bracket.
        --depth;
        NewLine(&out, indent, depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        NewLine(&out, indent, depth);
        break;
      case ':': out.append(": "); break;
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;  // layout of the input is replaced
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace rv::formats
