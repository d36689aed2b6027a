/*
 * Field writer and reader for each authentication record. Each one only forwards to WriteKeys or
 * ReadKeys, which work from that record's kJsonKeys table in the header, so keys are changed in
 * the table and not here.
 */
#include "formats/rest/auth_settings.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const AuthServer& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, AuthServer* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const OIDCEntrypoints& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, OIDCEntrypoints* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const OIDCAuth& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, OIDCAuth* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const TrovirAuth& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, TrovirAuth* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const AuthSettings& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, AuthSettings* v) { ReadKeys(r, v); }

}  // namespace rv::formats
