/*
 * Logs a client into a review server and prints language-model prompts for warnings. Auth works
 * under the record's mutex. It builds TLS settings for https, sends the login with Basic or bearer
 * credentials, and for LDAP first reads the auth settings to choose a server. On success it stores
 * the base URL, token and authenticated flag, so later calls return at once. AiStatus then uses
 * that record to fetch the prompt data, builds one prompt per marker and writes each prompt as its
 * own line on standard output.
 */
#include "client/ai_status.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/io.h"
#include "base/logger.h"
#include "client/login_reply.h"
#include "config/tls_certs.h"
#include "config/tls_client.h"
#include "config/url.h"
#include "formats/rest/auth_settings.h"
#include "formats/rest/envelope.h"
#include "net/escape.h"
#include "net/http.h"
#include "report/prompt/prompt_builder.h"

namespace rv::client {
namespace {

// The plain form of a server record: its fields in order between braces,
// the URL without user information.
std::string ShowServer(const formats::AuthServer& s) {
  return Format("{%v %v %v %v %v}", config::UrlForMessage(s.url), s.server_type, s.id,
                s.description, s.alive);
}

// The login query with ldap: the type and the first server by id.
Result<net::Query> LdapQuery(const Context& ctx, const net::HttpClient& client,
                             const net::Request& credentials, const std::string& server) {
  // A copy, so the settings request carries the same Basic or bearer authorization as the login
  // that follows, and the caller's request stays unchanged.
  net::Request request = credentials;
  request.url = server + "/api/auth_settings";
  Result<net::Response> reply = client.Send(ctx, request);
  if (!reply) return Fail(Errorf("failed to get auth settings: %w", reply.error()));
  // Any status but 200 fails here before the body is read, so an error page is never decoded as
  // settings.
  if (reply->status_code != 200)
    return Fail(Format("failed to get auth settings: %v", reply->Status()));
  Result<formats::AuthSettings> settings =
      formats::DecodeEnvelope<formats::AuthSettings>(reply->body);
  if (!settings) return Fail(Errorf("failed to get auth settings: %w", settings.error()));
  // auth_type=ldap is sent even when the settings list no server; the server parameter is then
  // left out.
  net::Query query{{"auth_type", {"ldap"}}};
  std::vector<formats::AuthServer>& servers = settings->servers;
  if (!servers.empty()) {
    // Sorting by id picks the same server whatever order the reply lists them in: with ids "b" and
    // "a", "a" is chosen.
    std::sort(
        servers.begin(), servers.end(),
        [](const formats::AuthServer& a, const formats::AuthServer& b) { return a.id < b.id; });
    if (servers.size() > 1) {
      GlobalLogger().Warnf(
          "Multiple LDAP servers, seleting the first server in lexicographical order: %v",
          ShowServer(servers.front()));
    }
    query["server"] = {servers.front().id};
  }
  return query;
}

}  // namespace

// The lock covers the whole login. A second caller sharing the record waits, and if the first
// login succeeded, it returns the stored token without sending anything.
Result<std::string> Auth(const Context& ctx, net::AuthValues& values) {
  std::lock_guard lock(values.mu);
  if (values.authenticated) return values.token;
  // Only the scheme and host of the parsed URL are used, so a path in values.host is dropped from
  // every request built here.
  Result<config::Url> url = config::ParseUrl(values.host);
  if (!url) return Fail(Errorf("invalid URL: %w", url.error()));

  // Only https builds a TLS configuration; for any other scheme values.tls is passed to the client
  // as it already was.
  if (url->scheme == "https") {
    std::vector<std::string> certs;
    if (!values.ssl_ca_certs_path.empty()) {
      const config::TlsLogSinks sinks{
          .info = [](std::string_view m) { GlobalLogger().Info(m); },
          .warn = [](std::string_view m) { GlobalLogger().Warn(m); },
      };
      Result<std::vector<std::string>> loaded =
          config::LoadCertsByPath(values.ssl_ca_certs_path, sinks);
      if (!loaded) return Fail(Errorf("failed to load certs: %w", loaded.error()));
      certs = std::move(*loaded);
    }
    // Stored in the record before the login is sent, so the TLS settings stay there even when the
    // login later fails.
    values.tls = config::NewTLSClientConfig(
        certs, {.warn = [](std::string_view m) { GlobalLogger().Warn(m); }});
  }

  net::ClientOptions client_options;
  client_options.tls = values.tls;
  const net::HttpClient client(std::move(client_options));
  net::Request credentials;
  // A set user wins over a token: the password goes with it in Basic form and the token is not
  // sent.
  if (!values.user.empty()) {
    credentials.headers.emplace_back("Authorization",
                                     "Basic " + Base64(values.user + ":" + values.password));
  } else {
    credentials.bearer_token = values.token;
  }

  const std::string server = url->scheme + "://" + url->host;
  // The login reuses the credentials and adds only the method, the URL and, for LDAP, the query. A
  // failed settings request ends Auth before any login is sent.
  net::Request login = credentials;
  login.method = "POST";
  login.url = server + "/api/login";
  if (values.ldap) login.query = RV_TRY(LdapQuery(ctx, client, credentials, server));

  Result<net::Response> reply = client.Send(ctx, login);
  if (!reply) return Fail(Errorf("failed to authenticate: %w", reply.error()));
  // A refused login logs the reply body, but the returned error carries only the status.
  if (reply->status_code != 200) {
    GlobalLogger().Errorf("Failed to login: %v %v", reply->Status(), Excerpt(reply->body));
    return Fail(Format("login failed: %v", reply->Status()));
  }
  // An empty reply carries no token; anything else must be the JSON record.
  if (!ascii::TrimSpace(reply->body).empty()) {
    Result<std::string> token = LoginReplyToken(reply->body);
    if (!token) return Fail(Errorf("failed to authenticate: %w", token.error()));
    // An empty token in the reply keeps the token already in the record, so a bearer login that
    // receives no new token still returns the old one.
    if (!token->empty()) values.token = std::move(*token);
  }
  // Set only after every check has passed: any earlier return leaves authenticated false, so the
  // next call tries again.
  values.base_url = server;
  values.authenticated = true;
  return values.token;
}

Result<void> AiStatus(const Context& ctx, const net::AuthValues& values,
                      const AiStatusOptions& options) {
  report::PromptDataFetcher fetcher =
      report::NewPromptDataFetcher(values, report::PromptDataFetcherOptions{}
                                               .WithFetchFrom(options.selection)
                                               .WithTraces(options.traces)
                                               .WithCodeSize(options.code_size));
  // A fetch or builder failure ends the command before any line is written, whereas a failed
  // single prompt does not.
  const report::PromptData data = RV_TRY(fetcher.Fetch(ctx));
  GlobalLogger().Infof("Fetched info about %v markers", data.markers.size());
  const report::PromptBuilder builder = RV_TRY(report::NewPromptBuilder(data));
  for (const formats::MarkerFull& marker : data.markers) {
    Result<std::string> prompt = builder.Generate(marker);
    // One write per prompt; a failed prompt leaves its (empty) text, a blank
    // and its error on the line.
    const std::string text = prompt ? *prompt : " " + prompt.error().Message();
    // The first failed write ends the command: lines already written stay, and later markers are
    // not printed.
    if (Result<void> written = WriteLine(STDOUT_FILENO, text); !written)
      return Fail(Errorf("cannot write prompt: %w", written.error()));
  }
  return {};
}

}  // namespace rv::client
