// The body of the login request.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "formats/rest/json_fields.h"

namespace rv::formats {

// Written with every key, in field order, empty or not.
struct LoginData {
  std::string auth_type;  // "ldap" or "trovir"
  int32_t permission = 0;
  std::string server;  // the LDAP server, or empty
  std::string login;
  std::string password;

  bool operator==(const LoginData&) const = default;
};

// clang-format off
template <>
inline constexpr auto kJsonKeys<LoginData> = std::tuple{
    Always("auth_type", &LoginData::auth_type),
    Always("permission", &LoginData::permission),
    Always("server", &LoginData::server),
    Always("login", &LoginData::login),
    Always("password", &LoginData::password),
};
// clang-format on

}  // namespace rv::formats
