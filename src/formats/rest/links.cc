/*
 * Hooks the link request and reply into JSON reading and writing by forwarding each to the generic
 * key-table routines.
 */
#include "formats/rest/links.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const GenerateLinksRequest& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, GenerateLinksRequest* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const GenerateLinksResponse& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, GenerateLinksResponse* v) { ReadKeys(r, v); }

}  // namespace rv::formats
