// The `ai` group: its own login through the connection record, and the body
// of `ai status`, which prints one prompt for a language model per selected
// warning.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/auth_values.h"
#include "report/prompt/prompt_fetcher.h"

namespace rv::client {

// Logs in once: a record already authenticated returns its token and sends
// nothing. Holds values.mu for its whole run.
//
// Over https the server's certificate is verified against the certificates
// ssl_ca_certs_path names or, without a path, the system's authorities (the
// certificate loading logs through the process logger). The login sends
// POST "/api/login" on the URL's scheme and host, with Basic credentials
// when user is set, else the token as bearer, else nothing; with ldap the
// query is auth_type=ldap and the first LDAP server of GET
// "/api/auth_settings" by id (a warning names it when there are several).
// On status 200 the reply's token, when it has one, replaces values.token;
// base_url and authenticated are set.
//
// Errors: "invalid URL: %w", "failed to load certs: %w", "failed to get auth
// settings: %w" (transport or reply that does not decode) or "failed to get
// auth settings: %v" (status), "failed to authenticate: %w" (transport or a
// reply that does not decode), "login failed: %v" (status; also logged as
// "Failed to login: %v %v" with the reply's body).
Result<std::string> Auth(const Context& ctx, net::AuthValues& values);

struct AiStatusOptions {
  net::ContextValues selection;
  report::TraceCode traces = report::TraceCode::kLeaveOut;  // the `with-traces` switch
  int64_t code_size = 0;                                    // 0 or below: the default window
};

// Fetches the prompt data over the authenticated record and writes each
// marker's prompt and a line feed to standard output, in the server's
// order; a prompt that cannot be made gives a line of a blank and its error.
// Fails with the fetcher's or the builder's error, or when standard output
// cannot be written.
Result<void> AiStatus(const Context& ctx, const net::AuthValues& values,
                      const AiStatusOptions& options);

}  // namespace rv::client
