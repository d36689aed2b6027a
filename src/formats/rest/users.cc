#include "formats/rest/users.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const PermissionContext& v) {
  w.Embed<FetchContext>(v);
  w.IfNotEmpty("groupID", v.group_id);
  w.IfNotEmpty("groupName", v.group_name);
}

void ReadFields(FieldReader& r, PermissionContext* v) {
  r.Embed<FetchContext>(v);
  r.Get("groupID", &v->group_id);
  r.Get("groupName", &v->group_name);
}

void WriteFields(FieldWriter& w, const Permission& v) {
  w.Always("context", v.context);
  w.Always("actions", v.actions);
}

void ReadFields(FieldReader& r, Permission* v) {
  r.Get("context", &v->context);
  r.Get("actions", &v->actions);
}

void WriteFields(FieldWriter& w, const Role& v) {
  w.Always("ID", v.id);
  w.Always("name", v.name);
  w.Always("permissions", v.permissions);
  w.Always("count_users", v.count_users);
}

void ReadFields(FieldReader& r, Role* v) {
  r.Get("ID", &v->id);
  r.Get("name", &v->name);
  r.Get("permissions", &v->permissions);
  r.Get("count_users", &v->count_users);
}

void WriteFields(FieldWriter& w, const Organization& v) {
  w.Always("id", v.id);
  w.Always("name", v.name);
  w.IfNotEmpty("short_name", v.short_name);
  w.IfNotEmpty("description", v.description);
  w.Always("count_users", v.count_users);
}

void ReadFields(FieldReader& r, Organization* v) {
  r.Get("id", &v->id);
  r.Get("name", &v->name);
  r.Get("short_name", &v->short_name);
  r.Get("description", &v->description);
  r.Get("count_users", &v->count_users);
}

void WriteFields(FieldWriter& w, const User& v) {
  w.Always("ID", v.id);
  w.IfNotEmpty("firstName", v.first_name);
  w.IfNotEmpty("lastName", v.last_name);
  w.IfNotEmpty("middleName", v.middle_name);
  w.IfNotEmpty("email", v.email);
  w.IfNotEmpty("organizations", v.organizations);
  w.Always("login", v.login);
  w.IfNotEmpty("password", v.password);
  w.IfNotEmpty("roles", v.roles);
  w.Always("passChangeRequest", v.pass_change_request);
  w.Always("is_review_master", v.is_review_master);
  if (!v.created_at.IsZero()) w.Always("createdAt", v.created_at);
  w.Always("authType", v.auth_type);
  w.Always("status", v.status);
}

void ReadFields(FieldReader& r, User* v) {
  r.Get("ID", &v->id);
  r.Get("firstName", &v->first_name);
  r.Get("lastName", &v->last_name);
  r.Get("middleName", &v->middle_name);
  r.Get("email", &v->email);
  r.Get("organizations", &v->organizations);
  r.Get("login", &v->login);
  r.Get("password", &v->password);
  r.Get("roles", &v->roles);
  r.Get("passChangeRequest", &v->pass_change_request);
  r.Get("is_review_master", &v->is_review_master);
  r.Get("createdAt", &v->created_at);
  r.Get("authType", &v->auth_type);
  r.Get("status", &v->status);
}

}  // namespace rv::formats
