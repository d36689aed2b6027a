// The connection record of the `ai` command group and the selection its
// commands work on. The group fills the record from its own options, logs in
// through it (client::Auth), and the prompt fetcher reads the outcome.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "config/tls_client.h"

namespace rv::net {

// Filled from the group's options; the login fills tls, authenticated and
// base_url, and may replace token. Not copyable (it holds its mutex).
struct AuthValues {
  // Held by the login for its whole run, requests included, so concurrent
  // callers log in once and later ones get the kept token. Readers that run
  // after the login (the prompt fetcher) do not take it.
  std::mutex mu;
  bool debug = false;  // no option sets it
  std::string user;
  std::string password;
  std::string token;  // the option; after a login the server's token when it gave one
  std::string host;   // the server's URL as given
  uint64_t grpc = 0;  // read by nothing
  bool ldap = false;
  std::string ssl_ca_certs_path;
  // Set by the login when host is an https URL; none: plain HTTP.
  std::optional<config::TLSClientConfig> tls;
  bool authenticated = false;  // set once, by the first successful login
  std::string base_url;        // "scheme://host[:port]" of host, set with authenticated
};

// What the group's selection options name: a project, a branch and a
// snapshot (each a name or an id) and a marker pattern. No defaults.
struct ContextValues {
  std::string project;
  std::string branch;
  std::string snapshot;
  std::string marker;

  bool operator==(const ContextValues&) const = default;
};

}  // namespace rv::net
