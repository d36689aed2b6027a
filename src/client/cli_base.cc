/*
 * Sends REST requests to one review server for the client commands. NewCLIBase checks the URL and
 * the token once. Every request is then built from the stored scheme and host plus a path, carries
 * the token as bearer, and goes through a fresh HTTP client with the fixed timeout and the stored
 * TLS settings. Execute decodes only the JSON body of a 200 reply and hands every outcome to
 * HandleRespError, which turns transport failures, a finished context and other statuses into
 * logged errors. The Raw family streams the reply body into a writer instead.
 */
#include "client/cli_base.h"

#include "base/ascii.h"
#include "base/format.h"
#include "base/logger.h"
#include "net/status.h"

namespace rv::client {
namespace {

// A transport error is wrapped as it is. Without one, the failure is a finished context, whose own
// error is used, or "context canceled" when the context gives none.
Error RestFailure(const Context& ctx, const std::optional<Error>& transport_failure) {
  if (transport_failure) return Errorf("rest request failed %w", *transport_failure);
  return Errorf("rest request failed %w", ctx.Err().value_or(Error("context canceled")));
}

}  // namespace

Result<CLIBase> NewCLIBase(std::string token, std::string_view url_text, CLIBaseOptions options) {
  config::Url url = RV_TRY(config::ParseUrl(url_text));
  // Checked once here, so that no operation fails on it later half-way
  // through a command.
  RV_TRY(net::CheckHeaderValue("token", token));
  return CLIBase(std::move(token), std::move(url), std::move(options));
}

// A new client is built for each request, with the fixed kTimeout, the stored TLS settings and, in
// debug mode, a trace on standard error. A failure the client reports through on_internal_failure
// is only logged.
net::HttpClient CLIBase::RClient() const {
  net::ClientOptions o;
  o.timeout = kTimeout;
  o.tls = options_.tls;
  if (options_.debug) o.debug_sink = net::StderrDebugSink();
  o.on_internal_failure = [](const std::string& url, const std::string& failure) {
    GlobalLogger().Errorf("Panic on handling request %v %v", url, failure);
  };
  return net::HttpClient(std::move(o));
}

// Unlike NewRequest, this puts the query into the string, and an empty encoded query adds no "?":
// a query that encodes to a=1 gives a URL ending in path?a=1.
std::string CLIBase::RequestUrl(std::string_view path, const net::Query* query) const {
  std::string url = url_.scheme + "://" + url_.host + std::string(path);
  if (query) {
    std::string text = net::EncodeQuery(*query);
    if (!text.empty()) url += "?" + text;
  }
  return url;
}

// The query is kept apart from the URL, and the stored token always goes as the bearer token.
// RawPOSTReq relies on two calls with the same arguments giving the same method, URL, query and
// token.
net::Request CLIBase::NewRequest(std::string_view method, std::string_view path,
                                 const net::Query* query) const {
  net::Request r;
  r.method = std::string(method);
  r.url = url_.scheme + "://" + url_.host + std::string(path);
  if (query) r.query = *query;
  r.bearer_token = token_;
  return r;
}

Result<void> CLIBase::GET(const Context& ctx, std::string_view path, const net::Query* query,
                          const BodyDecoder& decode) const {
  return Execute(ctx, "GET", path, query, std::nullopt, decode);
}

Result<void> CLIBase::POST(const Context& ctx, std::string_view path, std::string json_body,
                           const BodyDecoder& decode) const {
  return Execute(ctx, "POST", path, nullptr, std::move(json_body), decode);
}

Result<void> CLIBase::Execute(const Context& ctx, std::string_view method, std::string_view path,
                              const net::Query* query, std::optional<std::string> json_body,
                              const BodyDecoder& decode) const {
  net::Request request = NewRequest(method, path, query);
  if (json_body) request.SetJson(std::move(*json_body));
  // Taken before sending, so every log line and error of this call names the same address, query
  // included.
  const std::string url = request.FullUrl();

  // A transport error is kept in failure. A non-200 reply is left to HandleRespError, and a null
  // decode leaves the body unread.
  Result<net::Response> reply = RClient().Send(ctx, request);
  std::optional<Error> failure;
  if (!reply) {
    failure = reply.error();
  } else if (decode && reply->status_code == 200) {
    // The status decides before the body is read: any other status is a
    // failure of its own (see HandleRespError), and its body (none at all
    // for 204) is no result, so a decoding error must not replace it.
    if (net::IsJsonContentType(reply->ContentType())) {
      if (Result<void> decoded = decode(reply->body); !decoded) failure = decoded.error();
    } else if (reply->IsPage()) {
      const std::string status = reply->Status();
      const std::string page = net::PageInsteadOfJson(reply->ContentType());
      GlobalLogger().Errorf("Request %v failed with status %v: %v", url, status, page);
      return Fail(Errorf("request %v failed with status %v: %v", url, status, page));
    } else {
      GlobalLogger().Warnf("Reply to %v has content type %s, not JSON: the result stays empty", url,
                           QuotedExcerpt(reply->ContentType()));
    }
  }
  return HandleRespError(ctx, url, reply ? &*reply : nullptr, failure);
}

Result<void> CLIBase::HandleRespError(const Context& ctx, const std::string& url,
                                      const net::Response* reply,
                                      const std::optional<Error>& transport_failure) const {
  // A finished context counts as a failure even after a 200 reply, so a cancelled command never
  // reports success.
  if (transport_failure || ctx.Done()) return Fail(RestFailure(ctx, transport_failure));
  if (reply && reply->status_code == 200) return {};
  std::string status = reply ? reply->Status() : "";
  // The body goes into the log and the error trimmed and cut to an excerpt.
  std::string body = reply ? Excerpt(ascii::TrimSpace(reply->body)) : "";
  GlobalLogger().Errorf("Request %v failed with status %v %v", url, status, body);
  return Fail(Errorf("request %v failed with status %v %v", url, status, body));
}

Result<void> CLIBase::Raw(const Context& ctx, net::Request request, ByteWriter& out,
                          FailureBody failure_body) const {
  const std::string url = request.FullUrl();
  // The reply body is streamed into out instead of being held. A transport failure or a finished
  // context ends the call before the status is looked at.
  Result<net::Response> reply = RClient().Stream(ctx, request, out, 200);
  if (!reply || ctx.Done()) {
    return Fail(RestFailure(ctx, reply ? std::nullopt : std::optional<Error>(reply.error())));
  }
  if (reply->status_code == 200) return {};
  std::string status = reply->Status();
  // RawGET passes kLeftOut, so its failures name only the status; the POST variants add an excerpt
  // of the reply body.
  if (failure_body == FailureBody::kLeftOut) {
    GlobalLogger().Errorf("Request %v failed with status %v", url, status);
    return Fail(Errorf("request %v failed with status %v", url, status));
  }
  const std::string body = Excerpt(reply->body);
  GlobalLogger().Errorf("Request %v failed with status %v, body %v", url, status, body);
  return Fail(Errorf("request %v failed with status %v, body %v", url, status, body));
}

Result<void> CLIBase::RawGET(const Context& ctx, std::string_view path, const net::Query* query,
                             ByteWriter& out) const {
  return Raw(ctx, NewRequest("GET", path, query), out, FailureBody::kLeftOut);
}

Result<void> CLIBase::RawPOST(const Context& ctx, std::string_view path, std::string json_body,
                              const net::Query* query, ByteWriter& out) const {
  net::Request request = NewRequest("POST", path, query);
  request.SetJson(std::move(json_body));
  return Raw(ctx, std::move(request), out, FailureBody::kQuoted);
}

Result<void> CLIBase::RawPOSTReq(const Context& ctx, std::string_view path, const net::Query* query,
                                 const std::function<Result<void>(net::Request&)>& prepare,
                                 ByteWriter& out) const {
  net::Request request = NewRequest("POST", path, query);
  // prepare may set the body and headers. Its error ends the call before anything is sent.
  RV_TRY(prepare(request));
  // What prepare may not change: the target, the method and the token.
  net::Request fixed = NewRequest("POST", path, query);
  // Copying these fields from a fresh request undoes any change prepare made to them, so the
  // request always goes to this path with this client's token.
  request.method = fixed.method;
  request.url = fixed.url;
  request.query = fixed.query;
  request.bearer_token = fixed.bearer_token;
  return Raw(ctx, std::move(request), out, FailureBody::kQuoted);
}

}  // namespace rv::client
