/*
 * QueryResult's field writer and reader, both working from its kJsonKeys table.
 */
#include "formats/rest/envelope.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const QueryResult& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, QueryResult* v) { ReadKeys(r, v); }

}  // namespace rv::formats
