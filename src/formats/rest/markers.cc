#include "formats/rest/markers.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const MarkerLocation& v) {
  w.IfNotEmpty("file", v.file);
  w.IfNotEmpty("function", v.function);
  w.Always("line", v.line);
  w.IfNotEmpty("loc_hint", v.hint);
}

void ReadFields(FieldReader& r, MarkerLocation* v) {
  r.Get("file", &v->file);
  r.Get("function", &v->function);
  r.Get("line", &v->line);
  r.Get("loc_hint", &v->hint);
}

void WriteFields(FieldWriter& w, const TraceEntry& v) {
  w.Embed<MarkerLocation>(v);
  w.Always("col", v.col);
  w.Always("spec", v.spec);
  w.IfNotEmpty("info", v.info);
}

void ReadFields(FieldReader& r, TraceEntry* v) {
  r.Embed<MarkerLocation>(v);
  r.Get("col", &v->col);
  r.Get("spec", &v->spec);
  r.Get("info", &v->info);
}

void WriteFields(FieldWriter& w, const Trace& v) {
  w.IfNotEmpty("role", v.role);
  w.IfNotEmpty("locations", v.locations);
}

void ReadFields(FieldReader& r, Trace* v) {
  r.Get("role", &v->role);
  r.Get("locations", &v->locations);
}

void WriteFields(FieldWriter& w, const Marker& v) {
  w.IfNotEmpty("id", v.id);
  w.Embed<MarkerLocation>(v);
  w.IfNotEmpty("locID", v.loc_id);
  w.IfNotEmpty("lang", v.lang);
  w.IfNotEmpty("tool", v.tool);
  w.IfNotEmpty("warnClass", v.warn_class);
  w.IfNotEmpty("mtid", v.mtid);
  w.IfNotEmpty("msg", v.msg);
  w.IfNotEmpty("details", v.details);
  w.Always("flags", v.flags);
  w.IfNotEmpty("invariant", v.invariant);
  w.IfNotEmpty("traces", v.traces);
  w.IfNotEmpty("review", v.review);
  w.IfNotEmpty("comments", v.comments);
  w.IfNotEmpty("optionals", v.optionals);
  w.IfNotEmpty("tags", v.tags);
}

void ReadFields(FieldReader& r, Marker* v) {
  r.Get("id", &v->id);
  r.Embed<MarkerLocation>(v);
  r.Get("locID", &v->loc_id);
  r.Get("lang", &v->lang);
  r.Get("tool", &v->tool);
  r.Get("warnClass", &v->warn_class);
  r.Get("mtid", &v->mtid);
  r.Get("msg", &v->msg);
  r.Get("details", &v->details);
  r.Get("flags", &v->flags);
  r.Get("invariant", &v->invariant);
  r.Get("traces", &v->traces);
  r.Get("review", &v->review);
  r.Get("comments", &v->comments);
  r.Get("optionals", &v->optionals);
  r.Get("tags", &v->tags);
}

void WriteFields(FieldWriter& w, const MarkerWithTrace& v) {
  w.Embed<Marker>(v);
  // The outer list owns the key, also when it is empty and the marker's is not.
  w.Remove("traces");
  w.IfNotEmpty("traces", v.traces);
}

void ReadFields(FieldReader& r, MarkerWithTrace* v) {
  r.Embed<Marker>(v);
  v->Marker::traces.clear();
  r.Get("traces", &v->traces);
}

void WriteFields(FieldWriter& w, const MarkerTrace& v) {
  w.IfNotEmpty("id", v.id);
  w.IfNotEmpty("traces", v.traces);
}

void ReadFields(FieldReader& r, MarkerTrace* v) {
  r.Get("id", &v->id);
  r.Get("traces", &v->traces);
}

}  // namespace rv::formats
