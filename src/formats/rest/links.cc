#include "formats/rest/links.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const GenerateLinksRequest& v) {
  w.IfNotEmpty("invariants", v.invariants);
  w.Always("project_id", v.project_id);
  w.Always("branch_id", v.branch_id);
  w.Always("snapshot_id", v.snapshot_id);
  w.Always("url", v.public_url);
}

void ReadFields(FieldReader& r, GenerateLinksRequest* v) {
  r.Get("invariants", &v->invariants);
  r.Get("project_id", &v->project_id);
  r.Get("branch_id", &v->branch_id);
  r.Get("snapshot_id", &v->snapshot_id);
  r.Get("url", &v->public_url);
}

void WriteFields(FieldWriter& w, const GenerateLinksResponse& v) { w.IfNotEmpty("links", v.links); }

void ReadFields(FieldReader& r, GenerateLinksResponse* v) { r.Get("links", &v->links); }

}  // namespace rv::formats
