#include "formats/rest/envelope.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const QueryResult& v) {
  w.Always("status", v.status);
  w.IfNotEmpty("message", v.message);
  w.IfNotEmpty("result", v.result);
}

void ReadFields(FieldReader& r, QueryResult* v) {
  r.Get("status", &v->status);
  r.Get("message", &v->message);
  r.Get("result", &v->result);
}

}  // namespace rv::formats
