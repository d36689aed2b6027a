/*
 * Forwards LoginData's JSON reading and writing to the generic key-table routines.
 */
#include "formats/rest/login_data.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const LoginData& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, LoginData* v) { ReadKeys(r, v); }

}  // namespace rv::formats
