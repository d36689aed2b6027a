#include "formats/rest/projects.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace rv::formats {
namespace {

// The unit that case folding compares at text[*pos], advancing *pos: the
// simple case fold of a code point, or, for a byte that is not UTF-8, a value
// outside Unicode that only the same byte yields.
char32_t NextFoldUnit(std::string_view text, size_t* pos) {
  char32_t rune;
  const size_t n = utf8::Decode(text, *pos, &rune);
  const unsigned char byte = static_cast<unsigned char>(text[*pos]);
  *pos += n;
  if (rune == utf8::kRuneError && n == 1) return 0x110000 + byte;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(rune), U_FOLD_CASE_DEFAULT));
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFoldUnit(a, &i) != NextFoldUnit(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

bool MatchNameOrID(const NamedEntity* entity, std::string_view value, NameMatch mode) {
  if (entity == nullptr) return false;
  if (value == entity->id) return true;
  if (mode == NameMatch::kExact) return value == entity->name;
  return EqualFold(value, entity->name);
}

void WriteFields(FieldWriter& w, const NamedEntity& v) {
  w.Always("id", v.id);
  w.Always("name", v.name);
  w.IfNotEmpty("serial_id", v.serial_id);
  w.IfNotEmpty("time", v.time);
  w.Nullable("created_by", v.created_by);
  w.Nullable("created_by_id", v.created_by_id);
  w.Always("review_with_comment", v.review_with_comment);
  w.IfNotEmpty("createTime", v.create_time);
  w.IfNotEmpty("importTime", v.import_time);
}

void ReadFields(FieldReader& r, NamedEntity* v) {
  r.Get("id", &v->id);
  r.Get("name", &v->name);
  r.Get("serial_id", &v->serial_id);
  r.Get("time", &v->time);
  r.Get("created_by", &v->created_by);
  r.Get("created_by_id", &v->created_by_id);
  r.Get("review_with_comment", &v->review_with_comment);
  r.Get("createTime", &v->create_time);
  r.Get("importTime", &v->import_time);
}

void WriteFields(FieldWriter& w, const SnapshotListInfo& v) {
  w.Embed<NamedEntity>(v);
  w.Nullable("import_time", v.import_time);
  w.Always("sources_available", v.sources_available);
}

void ReadFields(FieldReader& r, SnapshotListInfo* v) {
  r.Embed<NamedEntity>(v);
  r.Get("import_time", &v->import_time);
  r.Get("sources_available", &v->sources_available);
}

void WriteFields(FieldWriter& w, const SnapshotDescriptor& v) {
  w.Always("id", v.id);
  w.Always("name", v.name);
  w.IfNotEmpty("buildObject", v.build_object);
  w.IfNotEmpty("time", v.time);
}

void ReadFields(FieldReader& r, SnapshotDescriptor* v) {
  r.Get("id", &v->id);
  r.Get("name", &v->name);
  r.Get("buildObject", &v->build_object);
  r.Get("time", &v->time);
}

void WriteFields(FieldWriter& w, const FullProjects& v) {
  w.Always("projects", v.projects);
  w.Always("branches", v.branches);
  w.Always("snapshots", v.snapshots);
  w.Always("container", v.container);
}

void ReadFields(FieldReader& r, FullProjects* v) {
  r.Get("projects", &v->projects);
  r.Get("branches", &v->branches);
  r.Get("snapshots", &v->snapshots);
  r.Get("container", &v->container);
}

void WriteFields(FieldWriter& w, const ProjectGroup& v) {
  w.Always("id", v.id);
  w.Always("name", v.name);
  w.Always("description", v.description);
  w.Always("createdBy", v.created_by);
  w.Always("cr_by_id", v.cr_by_id);
  w.Always("createTs", v.create_ts);
  w.Always("updatedBy", v.updated_by);
  w.Always("upd_by_id", v.upd_by_id);
  w.IfNotEmpty("updateTs", v.update_ts);
  w.IfNotEmpty("links", v.links);
}

void ReadFields(FieldReader& r, ProjectGroup* v) {
  r.Get("id", &v->id);
  r.Get("name", &v->name);
  r.Get("description", &v->description);
  r.Get("createdBy", &v->created_by);
  r.Get("cr_by_id", &v->cr_by_id);
  r.Get("createTs", &v->create_ts);
  r.Get("updatedBy", &v->updated_by);
  r.Get("upd_by_id", &v->upd_by_id);
  r.Get("updateTs", &v->update_ts);
  r.Get("links", &v->links);
}

void WriteFields(FieldWriter& w, const ProjectGroupLink& v) {
  w.Always("id", v.id);
  w.Always("project_group_id", v.project_group_id);
  w.Always("project_id", v.project_id);
  w.Always("createdBy", v.created_by);
  w.Always("cr_by_id", v.cr_by_id);
  w.Always("createTs", v.create_ts);
  w.IfNotEmpty("project_group", v.project_group);
  w.IfNotEmpty("project", v.project);
}

void ReadFields(FieldReader& r, ProjectGroupLink* v) {
  r.Get("id", &v->id);
  r.Get("project_group_id", &v->project_group_id);
  r.Get("project_id", &v->project_id);
  r.Get("createdBy", &v->created_by);
  r.Get("cr_by_id", &v->cr_by_id);
  r.Get("createTs", &v->create_ts);
  r.Get("project_group", &v->project_group);
  r.Get("project", &v->project);
}

void WriteFields(FieldWriter& w, const Project& v) {
  w.Always("project", v.project);
  w.Always("branches", v.branches);
  w.Nullable("created_by", v.created_by);
  w.Nullable("created_by_id", v.created_by_id);
  w.IfNotEmpty("project_groups", v.project_groups);
}

void ReadFields(FieldReader& r, Project* v) {
  r.Get("project", &v->project);
  r.Get("branches", &v->branches);
  r.Get("created_by", &v->created_by);
  r.Get("created_by_id", &v->created_by_id);
  r.Get("project_groups", &v->project_groups);
}

}  // namespace rv::formats
