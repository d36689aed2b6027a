// The body of the login request.
#pragma once

#include <cstdint>
#include <string>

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

void WriteFields(FieldWriter& w, const LoginData& v);
void ReadFields(FieldReader& r, LoginData* v);

}  // namespace rv::formats
