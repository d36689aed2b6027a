// The REST access layer of the client: the connection settings of one run
// and the request operations every command body talks to the server with.
//
// A CLIBase is not changed after it is made; its operations may run in
// several threads at once (each makes its own HTTP client).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "config/tls_client.h"
#include "config/url.h"
#include "formats/rest/envelope.h"
#include "formats/rest/json_fields.h"
#include "net/escape.h"
#include "net/http.h"

namespace rv::client {

// Reads a reply body into the caller's result.
using BodyDecoder = std::function<Result<void>(std::string_view body)>;

// A decoder that reads the body as the record (or list, map) *out.
template <typename T>
BodyDecoder JsonInto(T* out) {
  return [out](std::string_view body) -> Result<void> {
    *out = RV_TRY(formats::FromJsonText<T>(body));
    return {};
  };
}

// A decoder that reads the "result" of an envelope reply into *out.
template <typename T>
BodyDecoder EnvelopeInto(T* out) {
  return [out](std::string_view body) -> Result<void> {
    *out = RV_TRY(formats::DecodeEnvelope<T>(body));
    return {};
  };
}

// A request body as JSON text of a record.
template <typename T>
Result<std::string> JsonBody(const T& record) {
  return formats::ToJsonText(record);
}

struct CLIBaseOptions {
  bool debug = false;                          // a debug record per exchange on standard error
  std::optional<config::TLSClientConfig> tls;  // none: the system's authorities
};

class CLIBase {
 public:
  // Limit for one whole exchange, the reading of the reply body included.
  static constexpr std::chrono::hours kTimeout{24};

  const std::string& Token() const { return token_; }
  bool Debug() const { return options_.debug; }

  // A new HTTP client with the settings of this run.
  net::HttpClient RClient() const;

  // "scheme://host[:port]" of the server URL, then path (already escaped,
  // see net::EscapeSegment), then "?" and the query when it has values.
  // The server URL's own path, query, user and fragment are dropped.
  std::string RequestUrl(std::string_view path, const net::Query* query) const;

  // GET path; decodes a 200 JSON reply with `decode` when one is given. Any
  // other status is the failure of HandleRespError, the body not decoded.
  Result<void> GET(const Context& ctx, std::string_view path, const net::Query* query,
                   const BodyDecoder& decode) const;
  // POST path with the JSON body; decodes as GET does.
  Result<void> POST(const Context& ctx, std::string_view path, std::string json_body,
                    const BodyDecoder& decode) const;
  // Any method; without a body the request has none, without a decoder only
  // the status decides.
  Result<void> Execute(const Context& ctx, std::string_view method, std::string_view path,
                       const net::Query* query, std::optional<std::string> json_body,
                       const BodyDecoder& decode) const;

  // GET path; on 200 the reply body is copied to `out` as it arrives.
  Result<void> RawGET(const Context& ctx, std::string_view path, const net::Query* query,
                      ByteWriter& out) const;
  // POST path with the JSON body; on 200 the reply body goes to `out`.
  Result<void> RawPOST(const Context& ctx, std::string_view path, std::string json_body,
                       const net::Query* query, ByteWriter& out) const;
  // POST path with what `prepare` puts into the request (body, headers,
  // multipart parts); the URL, query and token are set by this layer. On 200
  // the reply body goes to `out`.
  Result<void> RawPOSTReq(const Context& ctx, std::string_view path, const net::Query* query,
                          const std::function<Result<void>(net::Request&)>& prepare,
                          ByteWriter& out) const;

  // The outcome of a decoded request: a transport failure or an ended
  // context, else any status but 200, is an error (the latter also logged).
  Result<void> HandleRespError(const Context& ctx, const std::string& url,
                               const net::Response* reply,
                               const std::optional<Error>& transport_failure) const;

 private:
  friend Result<CLIBase> NewCLIBase(std::string token, std::string_view url_text,
                                    CLIBaseOptions options);
  CLIBase(std::string token, config::Url url, CLIBaseOptions options)
      : token_(std::move(token)), url_(std::move(url)), options_(std::move(options)) {}

  net::Request NewRequest(std::string_view method, std::string_view path,
                          const net::Query* query) const;
  // Whether a failure's message quotes the reply's body.
  enum class FailureBody : uint8_t { kLeftOut, kQuoted };
  Result<void> Raw(const Context& ctx, net::Request request, ByteWriter& out,
                   FailureBody failure_body) const;

  std::string token_;
  config::Url url_;
  CLIBaseOptions options_;
};

// Parses the URL text; a parse failure is returned unchanged. A token that
// cannot be a header value (see net::IsValidHeaderValue) then fails with
// "token is not a valid HTTP header value".
Result<CLIBase> NewCLIBase(std::string token, std::string_view url_text,
                           CLIBaseOptions options = {});

}  // namespace rv::client
