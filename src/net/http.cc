#include "net/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <variant>

#include "base/ascii.h"
#include "base/format.h"
#include "base/io.h"
#include "base/thrown.h"
#include "config/url.h"
#include "net/debug_record.h"
#include "net/status.h"

namespace rv::net {
namespace {

// libcurl's global state is set up once, before the first handle, whatever
// thread gets there first.
void EnsureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class FdDebugSink final : public LogSink {
 public:
  Result<void> Write(std::string_view entry) override {
    if (!WriteAll(STDERR_FILENO, entry)) return Fail("write to standard error failed");
    return {};
  }
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// How a throw of no known kind is worded in the messages of a transfer.
constexpr ThrownOptions kThrown{.unknown = "unknown exception"};

// State shared with the callbacks of one transfer. Callbacks never throw:
// an exception is kept here and the transfer is aborted.
struct Transfer {
  const Context* ctx = nullptr;
  const config::TLSClientConfig* tls = nullptr;
  std::string host;  // for the certificate name check
  ByteWriter* out = nullptr;
  int stream_status = 200;
  Response response;
  bool streaming = false;  // decided on the first body byte
  bool cancelled = false;
  std::optional<Error> sink_error;
  std::optional<Error> tls_error;
  std::string internal_failure;
  // The framing of the reply being read: its Content-Length once one came,
  // whether its header has ended, and why the reply was refused.
  std::optional<std::int64_t> content_length;
  bool header_ended = false;
  std::optional<Error> framing_error;

  // Runs a callback's work and returns what it returns; a throw is kept as
  // the transfer's fault, `where` naming the step, and `aborted`, which ends
  // the transfer, is returned in its place.
  template <typename R, typename Work>
  R Guarded(const char* where, R aborted, const Work& work) {
    R done = aborted;
    if (std::optional<Error> thrown = ErrorThrownBy([&] { done = work(); }, kThrown)) {
      internal_failure = Format("%s: %s", where, thrown->Message());
      return aborted;
    }
    return done;
  }
};

// Takes one Content-Length value of a reply into `length`, which holds the
// length of its earlier ones. A value is a decimal number, or a list of
// the same number (what a peer that joins repeated fields sends); every
// value of a reply gives the same length. libcurl reads the leading digits
// of a value and ignores the rest, so "2, 5" and "2abc" would be framed as
// 2, and a number past its range as no length at all, the body then running
// to the connection's end: a peer on the way could frame the same reply
// otherwise.
Result<void> TakeContentLength(std::string_view value, std::optional<std::int64_t>& length) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t start = 0; start <= value.size();) {
    size_t comma = std::min(value.find(',', start), value.size());
    std::string_view member = ascii::TrimSpace(value.substr(start, comma - start));
    start = comma + 1;
    if (member.empty() || !std::all_of(member.begin(), member.end(), is_digit)) {
      return Fail("Invalid Content-Length: value");
    }
    std::int64_t n = 0;
    if (std::from_chars(member.data(), member.data() + member.size(), n).ec != std::errc()) {
      return Fail(Format("Too large Content-Length: past %d", kMax));
    }
    if (length && *length != n) {
      return Fail(Format("Conflicting Content-Length: %d and %d", *length, n));
    }
    length = n;
  }
  return {};
}

// Takes one header line of a reply; false when the reply is refused for it
// (its framing).
bool TakeHeaderLine(Transfer& t, std::string_view line) {
  line = ascii::TrimSpace(line);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue" or a redirect): the headers
    // so far belong to an earlier reply.
    Response& r = t.response;
    r.headers.clear();
    t.content_length.reset();
    t.header_ended = false;
    size_t sp = line.find(' ');
    r.protocol = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? "" : ascii::TrimSpace(line.substr(sp));
    size_t sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    r.status_code = 0;
    for (char c : code) {
      if (c < '0' || c > '9') break;
      r.status_code = r.status_code * 10 + (c - '0');
    }
    r.reason = sp2 == std::string_view::npos ? "" : std::string(ascii::TrimSpace(rest.substr(sp2)));
    if (r.reason.empty()) r.reason = std::string(StandardReason(r.status_code));
  } else if (line.empty()) {
    // The blank line: after an interim (1xx) reply another header follows.
    const int code = t.response.status_code;
    t.header_ended = code < 100 || code > 199;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = ascii::TrimSpace(line.substr(0, colon));
    std::string_view value = ascii::TrimSpace(line.substr(colon + 1));
    // Trailers after a chunked body frame nothing.
    if (!t.header_ended && ascii::EqualFold(name, "Content-Length")) {
      if (Result<void> taken = TakeContentLength(value, t.content_length); !taken) {
        t.framing_error = std::move(taken).error();
        return false;
      }
    }
    t.response.headers.emplace_back(std::string(name), std::string(value));
  }
  return true;
}

// Takes a piece of the reply's body: into the stream when the reply has the
// status streamed, else into the response. False when the stream refused it.
bool TakeBody(Transfer& t, std::string_view data) {
  if (t.response.body_size == 0) {
    t.streaming = t.out != nullptr && t.response.status_code == t.stream_status;
  }
  t.response.body_size += data.size();
  if (!t.streaming) {
    t.response.body.append(data);
    return true;
  }
  Result<void> written = t.out->Write(data);
  if (!written) {
    t.sink_error = std::move(written).error();
    return false;
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  return t->Guarded("reading a reply header", size_t{0},
                    [&] { return TakeHeaderLine(*t, std::string_view(data, n)) ? n : 0; });
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  return t->Guarded("reading the reply body", size_t{0},
                    [&] { return TakeBody(*t, std::string_view(data, n)) ? n : 0; });
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->Guarded("configuring TLS", CURLE_ABORTED_BY_CALLBACK, [&] {
    Result<void> done = t->tls->ConfigureSslCtx(static_cast<SSL_CTX*>(ssl_ctx), t->host);
    if (done) return CURLE_OK;
    t->tls_error = std::move(done).error();
    return CURLE_SSL_CERTPROBLEM;
  });
}

// Sets an option and turns a refusal into an error naming it.
template <typename V>
Result<void> Set(CURL* h, CURLoption option, V value, const char* name) {
  CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK) return Fail(Format("cannot set %s: %s", name, curl_easy_strerror(rc)));
  return {};
}

// The host of a URL without brackets' removal, for the certificate check.
Result<std::string> HostOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK)
    return Fail(Format("parse %q: %s", config::UrlForMessage(url), curl_url_strerror(rc)));
  char* host = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  if (rc != CURLUE_OK)
    return Fail(Format("parse %q: %s", config::UrlForMessage(url), curl_url_strerror(rc)));
  std::string out(host);
  curl_free(host);
  return out;
}

// Every header name and value the request would send, checked before the
// handle is made.
Result<void> CheckRequestHeaders(const Request& request) {
  RV_TRY(CheckHeaderValue("token", request.bearer_token));
  RV_TRY(CheckHeaderValue("content type", request.content_type));
  for (const Header& h : request.headers) {
    if (!IsValidHeaderName(h.first)) {
      return Fail(Format("%q is not a valid HTTP header name", h.first));
    }
    RV_TRY(CheckHeaderValue(Format("value of header %s", h.first), h.second));
  }
  for (const FormPart& p : request.parts) {
    RV_TRY(CheckHeaderValue("form part name", p.name));
    RV_TRY(CheckHeaderValue("form part file name", p.file_name));
    RV_TRY(CheckHeaderValue("form part content type", p.content_type));
  }
  return {};
}

// An option's value, of the type libcurl reads for it.
using OptionValue =
    std::variant<long, const char*, void*, curl_write_callback, curl_xferinfo_callback>;
struct Option {
  CURLoption option;
  OptionValue value;
  const char* name;  // what a refusal names
};

// Sets the options in order; the first refused ends it.
Result<void> SetAll(CURL* h, std::span<const Option> options) {
  for (const Option& o : options) {
    RV_TRY(std::visit([&](auto value) { return Set(h, o.option, value, o.name); }, o.value));
  }
  return {};
}

// What every transfer sets the same way: one plain HTTP/1.1 exchange per
// connection, the path sent as given, TLS 1.2 at least (the floor of
// TLSClientConfig::MinVersion) with the peer's certificate and name verified.
const Option kFixedOptions[] = {
    {CURLOPT_NOSIGNAL, 1L, "NOSIGNAL"},
    {CURLOPT_PROTOCOLS_STR, "http,https", "protocols"},
    {CURLOPT_PATH_AS_IS, 1L, "PATH_AS_IS"},
    {CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "HTTP version"},
    {CURLOPT_FORBID_REUSE, 1L, "FORBID_REUSE"},
    {CURLOPT_FRESH_CONNECT, 1L, "FRESH_CONNECT"},
    {CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), "TLS version"},
    {CURLOPT_SSL_VERIFYPEER, 1L, "SSL_VERIFYPEER"},
    {CURLOPT_SSL_VERIFYHOST, 2L, "SSL_VERIFYHOST"},
};

// The transfer's options: its URL and error buffer, the fixed ones, the
// client's time limit and TLS settings, and the callbacks that fill `t`.
Result<void> SetTransferOptions(CURL* h, const std::string& url, char* errbuf,
                                const ClientOptions& options, Transfer& t) {
  const Option head[] = {{CURLOPT_URL, url.c_str(), "URL"},
                         {CURLOPT_ERRORBUFFER, errbuf, "error buffer"}};
  RV_TRY(SetAll(h, head));
  RV_TRY(SetAll(h, kFixedOptions));
  if (options.timeout.count() > 0) {
    RV_TRY(Set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()), "timeout"));
  }
  void* const user = &t;
  const Option callbacks[] = {
      {CURLOPT_HEADERFUNCTION, &OnHeader, "header callback"},
      {CURLOPT_HEADERDATA, user, "header data"},
      {CURLOPT_WRITEFUNCTION, &OnBody, "write callback"},
      {CURLOPT_WRITEDATA, user, "write data"},
      {CURLOPT_XFERINFOFUNCTION, &OnProgress, "progress callback"},
      {CURLOPT_XFERINFODATA, user, "progress data"},
      {CURLOPT_NOPROGRESS, 0L, "NOPROGRESS"},
  };
  RV_TRY(SetAll(h, callbacks));
  if (options.tls) {
    t.tls = &*options.tls;
    t.host = RV_TRY(HostOf(url));
    RV_TRY(Set(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx, "TLS callback"));
    RV_TRY(Set(h, CURLOPT_SSL_CTX_DATA, &t, "TLS callback data"));
    if (!options.tls->UsesSystemRoots()) {
      // Only the given authorities: keep curl's default bundle and folder out.
      RV_TRY(Set(h, CURLOPT_CAINFO, static_cast<char*>(nullptr), "CAINFO"));
      RV_TRY(Set(h, CURLOPT_CAPATH, static_cast<char*>(nullptr), "CAPATH"));
    }
  }
  return {};
}

// The header lines of a request, as libcurl takes them.
class HeaderLines {
 public:
  Result<void> Add(const std::string& text) {
    curl_slist* next = curl_slist_append(lines_.get(), text.c_str());
    if (!next) return Fail("out of memory");
    (void)lines_.release();
    lines_.reset(next);
    return {};
  }
  curl_slist* get() const { return lines_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> lines_;
};

// The request's form parts as a multipart body of the handle.
Result<std::unique_ptr<curl_mime, MimeDeleter>> FormBody(CURL* h, const Request& request) {
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h));
  if (!mime) return Fail("out of memory");
  for (const FormPart& p : request.parts) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (!part) return Fail("out of memory");
    if (curl_mime_name(part, p.name.c_str()) != CURLE_OK ||
        curl_mime_data(part, p.content.data(), p.content.size()) != CURLE_OK) {
      return Fail("cannot build the multipart body");
    }
    if (!p.file_name.empty()) {
      if (curl_mime_filename(part, p.file_name.c_str()) != CURLE_OK ||
          curl_mime_type(part, p.content_type.c_str()) != CURLE_OK) {
        return Fail("cannot build the multipart body");
      }
    }
  }
  RV_TRY(Set(h, CURLOPT_MIMEPOST, mime.get(), "multipart body"));
  return mime;
}

// The body (form parts, given bytes, or an empty one for a method that
// carries one) and the header lines, the body's type among them. `mime`
// and `headers` must outlive the transfer.
Result<void> SetBodyAndHeaders(CURL* h, const Request& request,
                               std::unique_ptr<curl_mime, MimeDeleter>& mime,
                               HeaderLines& headers) {
  RV_TRY(headers.Add("Connection: close"));
  // No "Expect: 100-continue" round trip before larger bodies.
  RV_TRY(headers.Add("Expect:"));
  if (!request.bearer_token.empty()) {
    RV_TRY(headers.Add("Authorization: Bearer " + request.bearer_token));
  }
  if (!request.parts.empty()) {
    mime = RV_TRY(FormBody(h, request));
  } else if (request.body) {
    if (!request.content_type.empty()) RV_TRY(headers.Add("Content-Type: " + request.content_type));
    RV_TRY(Set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()),
               "body size"));
    RV_TRY(Set(h, CURLOPT_POSTFIELDS, request.body->data(), "body"));
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    RV_TRY(Set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0), "body size"));
    RV_TRY(Set(h, CURLOPT_POSTFIELDS, "", "body"));
    // No body, so no body type either (libcurl would send a form type).
    RV_TRY(headers.Add("Content-Type:"));
  }
  for (const Header& hd : request.headers) RV_TRY(headers.Add(hd.first + ": " + hd.second));
  return Set(h, CURLOPT_HTTPHEADER, headers.get(), "headers");
}

Result<void> SetMethod(CURL* h, const Request& request) {
  if (request.method == "HEAD") return Set(h, CURLOPT_NOBODY, 1L, "NOBODY");
  if (request.method == "GET" && !request.body && request.parts.empty())
    return Set(h, CURLOPT_HTTPGET, 1L, "HTTPGET");
  if (request.method != "POST")
    return Set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str(), "method");
  return {};
}

// How a finished transfer failed, if it did: a fault of the machinery
// (also reported through the hook), a cancelled context, a failed write
// of the streamed body, a reply whose length is not one number, or the
// transport's own failure with its text.
std::optional<Error> TransferFailure(const Context& ctx, const Request& request,
                                     std::string_view url, const ClientOptions& options,
                                     const Transfer& t, CURLcode rc, const char* errbuf) {
  if (!t.internal_failure.empty()) {
    const std::string shown = config::UrlForMessage(url);
    if (options.on_internal_failure) options.on_internal_failure(shown, t.internal_failure);
    return Error(Format("%s %q: %s", request.method, shown, t.internal_failure));
  }
  if (t.cancelled || (rc != CURLE_OK && ctx.Done()))
    return ctx.Err().value_or(Error("context canceled"));
  if (t.sink_error) return *t.sink_error;
  if (t.framing_error) {
    return Error(Format("%s %q: %s", request.method, config::UrlForMessage(url),
                        t.framing_error->Message()));
  }
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] ? std::string(ascii::TrimSpace(errbuf)) : curl_easy_strerror(rc);
    // libcurl refuses a header line past its limit as out of memory; the
    // whole header past its limit it names as too large itself.
    if (rc == CURLE_OUT_OF_MEMORY && !t.header_ended) {
      reason = Format("Too large response headers: a line past %d bytes", CURL_MAX_HTTP_HEADER);
    }
    if (t.tls_error) reason += ": " + t.tls_error->Message();
    return Error(Format("%s %q: %s", request.method, config::UrlForMessage(url), reason));
  }
  return std::nullopt;
}

void WriteDebugRecord(LogSink& sink, const Request& request, const Transfer& t,
                      const std::optional<Error>& failure, std::chrono::microseconds taken) {
  Exchange x;
  x.request = &request;
  x.response = t.response.status_code != 0 ? &t.response : nullptr;
  x.body_streamed = t.streaming;
  x.failure = failure ? failure->Message() : "";
  x.received = std::chrono::system_clock::now();
  x.taken = taken;
  (void)sink.Write(FormatDebugRecord(x));
}

// One request's transfer, over a new handle: Perform without its guard
// against throws. `full_url` is the request's URL with its query.
Result<Response> PerformTransfer(const Context& ctx, const Request& request,
                                 const std::string& full_url, const ClientOptions& options,
                                 ByteWriter* out, int stream_status) {
  // What messages quote: the URL without user information, which may hold
  // a password.
  const auto shown = [&] { return config::UrlForMessage(full_url); };
  if (auto err = ctx.Err()) return Fail(*err);
  if (Result<void> checked = CheckRequestHeaders(request); !checked) {
    return Fail(Format("%s %q: %s", request.method, shown(), checked.error().Message()));
  }
  EnsureCurlInit();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return Fail("cannot create an HTTP handle");
  CURL* h = handle.get();

  Transfer t;
  t.ctx = &ctx;
  t.out = out;
  t.stream_status = stream_status;
  char errbuf[CURL_ERROR_SIZE] = {};
  RV_TRY(SetTransferOptions(h, full_url, errbuf, options, t));
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  HeaderLines headers;
  RV_TRY(SetBodyAndHeaders(h, request, mime, headers));
  RV_TRY(SetMethod(h, request));

  auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  auto taken = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);

  const std::optional<Error> failure =
      TransferFailure(ctx, request, full_url, options, t, rc, errbuf);
  if (options.debug_sink) WriteDebugRecord(*options.debug_sink, request, t, failure, taken);
  if (failure) return Fail(*failure);
  return std::move(t.response);
}

}  // namespace

bool IsValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

Result<void> CheckHeaderValue(std::string_view what, std::string_view value) {
  if (IsValidHeaderValue(value)) return {};
  return Fail(Format("%s is not a valid HTTP header value", what));
}

bool IsValidHeaderName(std::string_view name) {
  constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  // ASCII only, whatever the locale says a letter is.
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kPunctuation.find(c) != std::string_view::npos;
  });
}

std::string Request::FullUrl() const {
  std::string query_text = EncodeQuery(query);
  return query_text.empty() ? url : url + "?" + query_text;
}

bool Response::IsPage() const {
  return IsPageContentType(ContentType()) && !ascii::TrimSpace(body).empty();
}

std::string Response::Status() const {
  std::string code = std::to_string(status_code);
  return reason.empty() ? code : code + " " + Excerpt(reason);
}

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (ascii::EqualFold(h.first, name)) return h.second;
  }
  return std::nullopt;
}

std::shared_ptr<LogSink> StderrDebugSink() {
  static const std::shared_ptr<LogSink> sink = std::make_shared<FdDebugSink>();
  return sink;
}

Result<Response> HttpClient::Send(const Context& ctx, const Request& request) const {
  return Perform(ctx, request, nullptr, 0);
}

Result<Response> HttpClient::Stream(const Context& ctx, const Request& request, ByteWriter& out,
                                    int stream_status) const {
  return Perform(ctx, request, &out, stream_status);
}

Result<Response> HttpClient::Perform(const Context& ctx, const Request& request, ByteWriter* out,
                                     int stream_status) const {
  const std::string full_url = request.FullUrl();
  // Nothing the transfer does throws on purpose; anything that still does
  // (memory) is a fault of the machinery, reported through the hook and as
  // a value.
  std::optional<Result<Response>> done;
  const std::optional<Error> thrown = ErrorThrownBy(
      [&] { done = PerformTransfer(ctx, request, full_url, options_, out, stream_status); },
      kThrown);
  if (!thrown) return *std::move(done);
  const std::string shown = config::UrlForMessage(full_url);
  // A throw of the hook itself leaves the request's failure as it is.
  (void)ErrorThrownBy([&] {
    if (options_.on_internal_failure) options_.on_internal_failure(shown, thrown->Message());
  });
  return Fail(Format("%s %q: %s", request.method, shown, thrown->Message()));
}

}  // namespace rv::net
