// Account records of the server side: users with their organizations and
// roles, and the permissions a role grants in a context. The tool neither
// sends nor reads them; the server's role cache holds users.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "formats/rest/json_fields.h"
#include "formats/rest/review_model.h"

namespace rv::formats {

// Where a permission applies: a context plus an optional project group.
struct PermissionContext : FetchContext {
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;

  bool operator==(const PermissionContext&) const = default;
};

struct Permission {
  PermissionContext context;
  std::vector<std::string> actions;
  int32_t permission = 0;  // the actions as a number; never in JSON
  bool derived = false;    // granted through another permission; never in JSON

  bool operator==(const Permission&) const = default;
};

struct Role {
  std::string id;
  std::string name;
  std::map<std::string, Permission> permissions;
  int64_t count_users = 0;

  bool operator==(const Role&) const = default;
};

struct Organization {
  std::string id;
  std::string name;
  std::optional<std::string> short_name;
  std::optional<std::string> description;
  int64_t count_users = 0;

  bool operator==(const Organization&) const = default;
};

struct User {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::string middle_name;
  std::string email;
  std::vector<Organization> organizations;
  std::string login;
  std::string password;
  std::vector<Role> roles;
  bool pass_change_request = false;
  bool is_review_master = false;
  Time created_at;  // left out of JSON when zero
  uint8_t auth_type = 0;
  int32_t status = 0;

  bool operator==(const User&) const = default;
};

// clang-format off
template <>
inline constexpr auto kJsonKeys<PermissionContext> = std::tuple{
    Embed<FetchContext>(),
    IfNotEmpty("groupID", &PermissionContext::group_id),
    IfNotEmpty("groupName", &PermissionContext::group_name),
};

template <>
inline constexpr auto kJsonKeys<Permission> = std::tuple{
    Always("context", &Permission::context),
    Always("actions", &Permission::actions),
    NotInJson(&Permission::permission),
    NotInJson(&Permission::derived),
};

template <>
inline constexpr auto kJsonKeys<Role> = std::tuple{
    Always("ID", &Role::id),
    Always("name", &Role::name),
    Always("permissions", &Role::permissions),
    Always("count_users", &Role::count_users),
};

template <>
inline constexpr auto kJsonKeys<Organization> = std::tuple{
    Always("id", &Organization::id),
    Always("name", &Organization::name),
    IfNotEmpty("short_name", &Organization::short_name),
    IfNotEmpty("description", &Organization::description),
    Always("count_users", &Organization::count_users),
};

template <>
inline constexpr auto kJsonKeys<User> = std::tuple{
    Always("ID", &User::id),
    IfNotEmpty("firstName", &User::first_name),
    IfNotEmpty("lastName", &User::last_name),
    IfNotEmpty("middleName", &User::middle_name),
    IfNotEmpty("email", &User::email),
    IfNotEmpty("organizations", &User::organizations),
    Always("login", &User::login),
    IfNotEmpty("password", &User::password),
    IfNotEmpty("roles", &User::roles),
    Always("passChangeRequest", &User::pass_change_request),
    Always("is_review_master", &User::is_review_master),
    IfNotEmpty("createdAt", &User::created_at),
    Always("authType", &User::auth_type),
    Always("status", &User::status),
};
// clang-format on

}  // namespace rv::formats
