#include "formats/rest/login_data.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const LoginData& v) {
  w.Always("auth_type", v.auth_type);
  w.Always("permission", v.permission);
  w.Always("server", v.server);
  w.Always("login", v.login);
  w.Always("password", v.password);
}

void ReadFields(FieldReader& r, LoginData* v) {
  r.Get("auth_type", &v->auth_type);
  r.Get("permission", &v->permission);
  r.Get("server", &v->server);
  r.Get("login", &v->login);
  r.Get("password", &v->password);
}

}  // namespace rv::formats
