/*
 * Each overload links one account record to the generic key writer and reader by forwarding to
 * WriteKeys or ReadKeys. The key rules are those of the type's kJsonKeys table in users.h.
 * PermissionContext also writes the embedded FetchContext keys, and Permission keeps its number
 * and derived flag out of JSON.
 */
#include "formats/rest/users.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const PermissionContext& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, PermissionContext* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const Permission& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, Permission* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const Role& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, Role* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const Organization& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, Organization* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const User& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, User* v) { ReadKeys(r, v); }

}  // namespace rv::formats
