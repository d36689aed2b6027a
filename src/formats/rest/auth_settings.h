// The server's authentication settings, as served to a client before login.
// Every key of these records is always written.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "formats/rest/json_fields.h"

namespace rv::formats {

// One external authentication server.
struct AuthServer {
  std::string url;
  // Written under the key serverType.
  std::string server_type;
  std::string id;
  std::string description;
  bool alive = false;

  // Defaulted equality compares every member in declaration order.
  bool operator==(const AuthServer&) const = default;
};

struct OIDCEntrypoints {
  std::string sign_out;
  std::string sign_in;

  bool operator==(const OIDCEntrypoints&) const = default;
};

struct OIDCAuth {
  bool enabled = false;
  // A nested record, written as its own object under the key entrypoints.
  OIDCEntrypoints entrypoints;

  bool operator==(const OIDCAuth&) const = default;
};

// The server's own password authentication.
struct TrovirAuth {
  // Key passwordMinLength, held as a 64-bit integer.
  int64_t password_min_length = 0;
  // Key passwordSymbols, a list of texts.
  std::vector<std::string> password_symbols;
  bool enabled = false;
  // default is a C++ keyword and cannot name a member. The kJsonKeys table below maps this member
  // to that key.
  bool is_default = false;  // "default"

  bool operator==(const TrovirAuth&) const = default;
};

struct AuthSettings {
  // Key servers, a list with one object per server.
  std::vector<AuthServer> servers;
  OIDCAuth oidc;
  TrovirAuth trovir;
  // Key localAuth.
  bool local_auth = false;

  bool operator==(const AuthSettings&) const = default;
};

// clang-format off
template <>
inline constexpr auto kJsonKeys<AuthServer> = std::tuple{
    Always("url", &AuthServer::url),
    Always("serverType", &AuthServer::server_type),
    Always("id", &AuthServer::id),
    Always("description", &AuthServer::description),
    Always("alive", &AuthServer::alive),
};

// The two entry points, under the keys signOut and signIn.
template <>
inline constexpr auto kJsonKeys<OIDCEntrypoints> = std::tuple{
    Always("signOut", &OIDCEntrypoints::sign_out),
    Always("signIn", &OIDCEntrypoints::sign_in),
};

template <>
inline constexpr auto kJsonKeys<OIDCAuth> = std::tuple{
    Always("enabled", &OIDCAuth::enabled),
    Always("entrypoints", &OIDCAuth::entrypoints),
};

// passwordMinLength, passwordSymbols, enabled and default, each bound to its member.
template <>
inline constexpr auto kJsonKeys<TrovirAuth> = std::tuple{
    Always("passwordMinLength", &TrovirAuth::password_min_length),
    Always("passwordSymbols", &TrovirAuth::password_symbols),
    Always("enabled", &TrovirAuth::enabled),
    Always("default", &TrovirAuth::is_default),
};

template <>
inline constexpr auto kJsonKeys<AuthSettings> = std::tuple{
    Always("servers", &AuthSettings::servers),
    Always("oidc", &AuthSettings::oidc),
    Always("trovir", &AuthSettings::trovir),
    Always("localAuth", &AuthSettings::local_auth),
};
// clang-format on

}  // namespace rv::formats
