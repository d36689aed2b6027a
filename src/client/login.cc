#include "client/login.h"

#include <chrono>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/format.h"
#include "base/logger.h"
#include "client/login_reply.h"
#include "config/url.h"
#include "formats/rest/json_fields.h"
#include "formats/rest/login_data.h"
#include "net/debug_record.h"
#include "net/http.h"
#include "net/status.h"

namespace rv::client {
namespace {

constexpr std::string_view kLoginPath = "/api/public/login";
constexpr std::string_view kLogoutPath = "/api/logout";
constexpr std::chrono::seconds kLogoutTimeout{10};

// Writes each debug record through the process logger at the debug level,
// so records reach the log file and, in debug mode, standard error.
class LoggerDebugSink : public LogSink {
 public:
  Result<void> Write(std::string_view entry) override {
    while (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
    GlobalLogger().Debug(entry);
    return {};
  }
};

Result<LoginResult> LoginStep(const LoginOptions& options) {
  std::string url = RV_TRY(ReduceServerUrl(options.server_url));
  if (!options.token.empty()) {
    // Refused here, before the command runs, not at its first request.
    RV_TRY(net::CheckHeaderValue("token", options.token));
    return LoginResult{url, options.token};
  }

  Credentials creds{options.user, options.password};
  if (options.auth_creds) creds = RV_TRY(SplitAuthCreds(*options.auth_creds));

  formats::LoginData data;
  if (!options.ldap_server.empty()) {
    data.auth_type = "ldap";
    data.server = options.ldap_server;
    GlobalLogger().Infof("Using LDAP authentication with server: %v",
                         config::UrlForMessage(options.ldap_server));
  } else {
    data.auth_type = "trovir";
  }
  data.login = creds.user;
  data.password = creds.password;
  std::string body = RV_TRY(formats::ToJsonText(data));

  net::ClientOptions client_options;
  if (options.debug) client_options.debug_sink = std::make_shared<LoggerDebugSink>();
  net::HttpClient client(std::move(client_options));
  net::Request request;
  request.method = "POST";
  request.url = url + std::string(kLoginPath);
  request.headers.emplace_back("Authorization",
                               "Basic " + Base64(creds.user + ":" + creds.password));
  request.SetJson(std::move(body));

  Result<net::Response> reply = client.Send(Context::Background(), request);
  if (!reply) return Fail(Errorf("auth failed %w", reply.error()));
  if (reply->status_code != 200) return Fail(Errorf("auth failed %v", reply->Status()));

  if (reply->IsPage()) {
    return Fail(Errorf("auth failed %v: %v", reply->Status(),
                       net::PageInsteadOfJson(reply->ContentType())));
  }
  std::string token;
  if (net::IsJsonContentType(reply->ContentType())) {
    Result<std::string> decoded = LoginReplyToken(reply->body);
    if (!decoded) return Fail(Errorf("auth failed %w", decoded.error()));
    token = std::move(*decoded);
  }
  if (Result<void> checked = net::CheckHeaderValue("token in the login reply", token); !checked) {
    return Fail(Errorf("auth failed %w", checked.error()));
  }
  if (token.empty()) {
    GlobalLogger().Warnf("Login to %v returned no token: commands run without a connection", url);
  }
  return LoginResult{url, std::move(token)};
}

}  // namespace

Result<std::string> ReduceServerUrl(std::string_view url_text) {
  Result<config::Url> parsed = config::ParseUrl(url_text);
  if (!parsed) return Fail(Errorf("cannot parse URL %w", parsed.error()));
  return parsed->scheme + "://" + parsed->host;
}

Result<Credentials> SplitAuthCreds(std::string_view value) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("invalid env value %v", net::kMasked));
  }
  return Credentials{std::string(ascii::TrimSpace(value.substr(0, colon))),
                     std::string(ascii::TrimSpace(value.substr(colon + 1)))};
}

Result<LoginResult> Login(const LoginOptions& options) {
  Result<LoginResult> result = LoginStep(options);
  if (!result) return Fail(Errorf("cannot login to server %w", result.error()));
  return result;
}

void Logout(std::string_view server_url, std::string_view token) {
  // The command's work is done: a server slow to answer must not hold the
  // finished run. A logout that runs out of time is a failed logout.
  net::ClientOptions options;
  options.timeout = kLogoutTimeout;
  net::HttpClient client(std::move(options));
  net::Request request;
  request.method = "POST";
  request.url = std::string(server_url) + std::string(kLogoutPath);
  request.bearer_token = std::string(token);
  Result<net::Response> reply = client.Send(Context::Background(), request);
  if (!reply) {
    GlobalLogger().Errorf("Logout failed %v", reply.error());
  } else if (reply->status_code != 200) {
    GlobalLogger().Errorf("Logout failed with status %v", reply->Status());
  }
}

}  // namespace rv::client
