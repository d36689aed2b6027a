// The HTTP transport: one request, one libcurl easy handle, one fresh
// connection that is closed after the reply.
//
// Thread-safety: an HttpClient is immutable once made; any number of threads
// may send through one client at the same time. Each Send owns its handle.
//
// Signals: every handle sets CURLOPT_NOSIGNAL, so libcurl installs no signal
// handlers and sends with MSG_NOSIGNAL; a peer closing the connection gives
// an error value, not SIGPIPE. The process's SIGPIPE disposition is left to
// the entry point.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/logger.h"
#include "config/tls_client.h"
#include "net/escape.h"

namespace rv::net {

using Header = std::pair<std::string, std::string>;

// One part of a multipart/form-data body, held in memory.
struct FormPart {
  std::string name;       // the form field name
  std::string file_name;  // empty: a plain field without a file name
  std::string content;    // the bytes
  std::string content_type = "application/octet-stream";  // for file parts
};

struct Request {
  std::string method = "GET";
  // scheme://host[:port] and the path, already escaped (see EscapeSegment);
  // no query and no fragment.
  std::string url;
  Query query;  // appended as "?" and EncodeQuery when not empty
  // Sent as "Authorization: Bearer <token>" when not empty. Like every
  // header value here, checked with CheckHeaderValue before sending.
  std::string bearer_token;
  // Further headers, sent as given after the ones the client sets.
  std::vector<Header> headers;
  // The body: none, bytes with their content type, or multipart parts
  // (parts win when both are set).
  std::optional<std::string> body;
  std::string content_type;  // the Content-Type of body; empty: none sent
  std::vector<FormPart> parts;

  // The body as JSON text with "Content-Type: application/json".
  Request& SetJson(std::string json_text) {
    body = std::move(json_text);
    content_type = "application/json";
    return *this;
  }
  // The full URL text: url, then "?" and the query when there is one.
  std::string FullUrl() const;
};

struct Response {
  int status_code = 0;
  // The reason phrase from the status line, or the standard phrase of the
  // code when the line has none.
  std::string reason;
  std::string protocol;  // "HTTP/1.1"
  std::vector<Header> headers;
  // The body when it was collected (see HttpClient::Stream).
  std::string body;
  size_t body_size = 0;  // bytes received, also when streamed

  // "404 Not Found", the server's phrase as an excerpt; just the code when
  // it has no phrase.
  std::string Status() const;
  // The first value of a header, name compared without letter case.
  std::optional<std::string> HeaderValue(std::string_view name) const;
  std::string ContentType() const { return HeaderValue("Content-Type").value_or(""); }
  // A web page where JSON is expected: a body that is not blank under a page
  // type (IsPageContentType). An empty body sent as a page is no page.
  bool IsPage() const;
};

struct ClientOptions {
  // Limit for the whole exchange, reading the body included; zero: none.
  std::chrono::milliseconds timeout{0};
  // Extra TLS settings; none: the system's authorities. Verification of the
  // server's certificate is always on, the lowest version is TLS 1.2.
  std::optional<config::TLSClientConfig> tls;
  // When set, one debug record per exchange is written here (secrets
  // masked, see debug_record.h).
  std::shared_ptr<LogSink> debug_sink;
  // Called when handling a request fails inside the client machinery (an
  // exception from a callback or from memory allocation), with the request
  // URL and what failed; the request then fails with an error value.
  std::function<void(const std::string& url, const std::string& failure)> on_internal_failure;
};

// A sink for debug records on standard error, one write per record.
std::shared_ptr<LogSink> StderrDebugSink();

// What a request may carry in its header lines. Every header value built
// from outside input (tokens, credentials, media types, form part names and
// file names) is checked with these before a byte is sent: a CR or LF would
// end the header and start one of the sender's choosing, a NUL would cut
// the value short where libcurl reads it as a C string.
//
// The rule is stricter than the grammar of header fields, which also
// allows a horizontal tab inside a value: every control byte is refused,
// tab included (0x00-0x1F and 0x7F). No value this client sends has a
// reason to hold one, and a tab is white space that peers may trim or fold,
// so the value that arrives would differ from the one given. Blanks and the
// bytes from 0x80 up (as in UTF-8 file names) are accepted.
bool IsValidHeaderValue(std::string_view value);

// No error when IsValidHeaderValue(value); otherwise fails with "<what> is
// not a valid HTTP header value". The value is never part of the message:
// it is often a secret.
Result<void> CheckHeaderValue(std::string_view what, std::string_view value);

// A header name is a token: one or more letters, digits and
// "!#$%&'*+-.^_`|~".
bool IsValidHeaderName(std::string_view name);

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {}) : options_(std::move(options)) {}

  // Sends the request and collects the whole reply body. Fails on a
  // transport failure (connection, TLS, timeout, a reply cut short) or when
  // ctx is cancelled; any status is a reply, not an error. A request with a
  // header name or value that the checks above refuse (the bearer token,
  // the body's content type, `headers`, the name, file name and content
  // type of each form part) fails before anything is sent, with
  // "<METHOD> \"<url>\": " and the check's message.
  Result<Response> Send(const Context& ctx, const Request& request) const;

  // Sends the request; when the status is stream_status the reply body is
  // written to `out` as it arrives (Response::body stays empty), any other
  // status has its body collected into Response::body. A failing write to
  // `out` ends the transfer with that error. `out` is not closed.
  Result<Response> Stream(const Context& ctx, const Request& request, ByteWriter& out,
                          int stream_status = 200) const;

  const ClientOptions& Options() const { return options_; }

 private:
  Result<Response> Perform(const Context& ctx, const Request& request, ByteWriter* out,
                           int stream_status) const;
  ClientOptions options_;
};

}  // namespace rv::net
