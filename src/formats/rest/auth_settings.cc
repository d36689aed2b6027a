#include "formats/rest/auth_settings.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const AuthServer& v) {
  w.Always("url", v.url);
  w.Always("serverType", v.server_type);
  w.Always("id", v.id);
  w.Always("description", v.description);
  w.Always("alive", v.alive);
}

void ReadFields(FieldReader& r, AuthServer* v) {
  r.Get("url", &v->url);
  r.Get("serverType", &v->server_type);
  r.Get("id", &v->id);
  r.Get("description", &v->description);
  r.Get("alive", &v->alive);
}

void WriteFields(FieldWriter& w, const OIDCEntrypoints& v) {
  w.Always("signOut", v.sign_out);
  w.Always("signIn", v.sign_in);
}

void ReadFields(FieldReader& r, OIDCEntrypoints* v) {
  r.Get("signOut", &v->sign_out);
  r.Get("signIn", &v->sign_in);
}

void WriteFields(FieldWriter& w, const OIDCAuth& v) {
  w.Always("enabled", v.enabled);
  w.Always("entrypoints", v.entrypoints);
}

void ReadFields(FieldReader& r, OIDCAuth* v) {
  r.Get("enabled", &v->enabled);
  r.Get("entrypoints", &v->entrypoints);
}

void WriteFields(FieldWriter& w, const TrovirAuth& v) {
  w.Always("passwordMinLength", v.password_min_length);
  w.Always("passwordSymbols", v.password_symbols);
  w.Always("enabled", v.enabled);
  w.Always("default", v.is_default);
}

void ReadFields(FieldReader& r, TrovirAuth* v) {
  r.Get("passwordMinLength", &v->password_min_length);
  r.Get("passwordSymbols", &v->password_symbols);
  r.Get("enabled", &v->enabled);
  r.Get("default", &v->is_default);
}

void WriteFields(FieldWriter& w, const AuthSettings& v) {
  w.Always("servers", v.servers);
  w.Always("oidc", v.oidc);
  w.Always("trovir", v.trovir);
  w.Always("localAuth", v.local_auth);
}

void ReadFields(FieldReader& r, AuthSettings* v) {
  r.Get("servers", &v->servers);
  r.Get("oidc", &v->oidc);
  r.Get("trovir", &v->trovir);
  r.Get("localAuth", &v->local_auth);
}

}  // namespace rv::formats
