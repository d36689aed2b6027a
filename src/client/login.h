// Login to the history server before a command and logout after it. The
// entry point's before hook calls Login, its after hook Logout.
//
// Both make an HTTP client of their own (not the REST access layer): the
// platform's TLS defaults, no timeout, the connection closed after the reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rv::client {

// The connection values of one run.
struct LoginOptions {
  std::string server_url;   // the `host` option: any URL; only scheme, host and port are used
  std::string user;         // the `user` option ("admin" by default on the command line)
  std::string password;     // the `password` option
  std::string ldap_server;  // not empty: LDAP authentication with this server
  std::string token;        // not empty: no login request, this token is used
  // The value of TROVIR_AUTH_CREDS ("login:password") when the variable
  // exists, also when empty; it then replaces user and password. Passed in
  // by the caller, so Login never reads the environment itself.
  std::optional<std::string> auth_creds;
  bool debug = false;  // a debug record per exchange through the process logger
};

struct LoginResult {
  std::string server_url;  // "scheme://host[:port]", no trailing "/"
  std::string token;       // empty when the server's reply held none
};

// "scheme://host[:port]" of a URL text; fails with "cannot parse URL %w".
// User information never appears in the error.
Result<std::string> ReduceServerUrl(std::string_view url_text);

// The user name and password of a "login:password" text, split at the first
// ":" and each trimmed of white space; fails with "invalid env value %v"
// with the value masked when there is no ":".
struct Credentials {
  std::string user;
  std::string password;
};
Result<Credentials> SplitAuthCreds(std::string_view value);

// The login step. Fails with "cannot parse URL %w", "invalid env value %v",
// "auth failed %w" (transport) or "auth failed %v" (a status other than 200),
// each wrapped in "cannot login to server %w". A token that cannot be sent
// as a header value (see net::IsValidHeaderValue) fails as "token is not a
// valid HTTP header value" when given, with no request sent, and as "auth
// failed token in the login reply is not a valid HTTP header value" when
// the reply holds it; neither message shows the token.
Result<LoginResult> Login(const LoginOptions& options);

// POST "/api/logout" on the reduced server URL with the bearer token, given
// 10 s for the whole exchange. Never fails: failures are logged at the error
// level, a timeout and a token that cannot be a header value among them
// ("Logout failed %v", nothing sent for the token).
void Logout(std::string_view server_url, std::string_view token);

}  // namespace rv::client
