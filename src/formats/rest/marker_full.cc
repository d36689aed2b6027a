#include "formats/rest/marker_full.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const MarkerFull::Location& v) {
  w.IfNotEmpty("file", v.file);
  w.IfNotEmpty("function", v.function);
  w.Always("line", v.line);
  w.Always("col", v.col);
  w.Always("spec", v.spec);
  w.IfNotEmpty("info", v.info);
}

void ReadFields(FieldReader& r, MarkerFull::Location* v) {
  r.Get("file", &v->file);
  r.Get("function", &v->function);
  r.Get("line", &v->line);
  r.Get("col", &v->col);
  r.Get("spec", &v->spec);
  r.Get("info", &v->info);
}

void WriteFields(FieldWriter& w, const MarkerFull::Trace& v) {
  w.IfNotEmpty("role", v.role);
  w.IfNotEmpty("locations", v.locations);
}

void ReadFields(FieldReader& r, MarkerFull::Trace* v) {
  r.Get("role", &v->role);
  r.Get("locations", &v->locations);
}

void WriteFields(FieldWriter& w, const MarkerFull& v) {
  w.IfNotEmpty("id", v.id);
  w.IfNotEmpty("file", v.file);
  w.IfNotEmpty("function", v.function);
  w.Always("line", v.line);
  w.IfNotEmpty("locID", v.loc_id);
  w.IfNotEmpty("lang", v.lang);
  w.IfNotEmpty("tool", v.tool);
  w.IfNotEmpty("warnClass", v.warn_class);
  w.IfNotEmpty("mtid", v.mtid);
  w.IfNotEmpty("msg", v.msg);
  w.IfNotEmpty("details", v.details);
  w.Always("flags", v.flags);
  w.IfNotEmpty("traces", v.traces);
  w.IfNotEmpty("checker_severity", v.checker_severity);
  w.IfNotEmpty("checker_reliability", v.checker_reliability);
  w.IfNotEmpty("checker_situation", v.checker_situation);
  w.IfNotEmpty("checker_origin", v.checker_origin);
  w.IfNotEmpty("review", v.review);
  w.IfNotEmpty("review_history", v.review_history);
  w.IfNotEmpty("comments", v.comments);
  w.IfNotEmpty("invariant", v.invariant);
  w.IfNotEmpty("tags", v.tags);
  w.IfNotEmpty("origFunc", v.orig_func);
  w.IfNotEmpty("checker_labels", v.checker_labels);
}

void ReadFields(FieldReader& r, MarkerFull* v) {
  r.Get("id", &v->id);
  r.Get("file", &v->file);
  r.Get("function", &v->function);
  r.Get("line", &v->line);
  r.Get("locID", &v->loc_id);
  r.Get("lang", &v->lang);
  r.Get("tool", &v->tool);
  r.Get("warnClass", &v->warn_class);
  r.Get("mtid", &v->mtid);
  r.Get("msg", &v->msg);
  r.Get("details", &v->details);
  r.Get("flags", &v->flags);
  r.Get("traces", &v->traces);
  r.Get("checker_severity", &v->checker_severity);
  r.Get("checker_reliability", &v->checker_reliability);
  r.Get("checker_situation", &v->checker_situation);
  r.Get("checker_origin", &v->checker_origin);
  r.Get("review", &v->review);
  r.Get("review_history", &v->review_history);
  r.Get("comments", &v->comments);
  r.Get("invariant", &v->invariant);
  r.Get("tags", &v->tags);
  r.Get("origFunc", &v->orig_func);
  r.Get("checker_labels", &v->checker_labels);
}

}  // namespace rv::formats
