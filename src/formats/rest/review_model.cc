#include "formats/rest/review_model.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const FetchContext& v) {
  w.IfNotEmpty("projectID", v.project_id);
  w.IfNotEmpty("branchID", v.branch_id);
  w.IfNotEmpty("snapshotID", v.snapshot_id);
  w.IfNotEmpty("markerID", v.marker_id);
  w.IfNotEmpty("projectName", v.project_name);
  w.IfNotEmpty("branchName", v.branch_name);
  w.IfNotEmpty("snapshotName", v.snapshot_name);
  w.Nullable("created_by", v.created_by);
  w.Nullable("created_by_id", v.created_by_id);
  w.Nullable("create_ts", v.create_ts);
}

void ReadFields(FieldReader& r, FetchContext* v) {
  r.Get("projectID", &v->project_id);
  r.Get("branchID", &v->branch_id);
  r.Get("snapshotID", &v->snapshot_id);
  r.Get("markerID", &v->marker_id);
  r.Get("projectName", &v->project_name);
  r.Get("branchName", &v->branch_name);
  r.Get("snapshotName", &v->snapshot_name);
  r.Get("created_by", &v->created_by);
  r.Get("created_by_id", &v->created_by_id);
  r.Get("create_ts", &v->create_ts);
}

void WriteFields(FieldWriter& w, const ReviewSource& v) {
  w.Embed<FetchContext>(v);
  w.IfNotEmpty("copied_from", v.copied_from);
  w.IfNotEmpty("action", v.action);
  w.IfNotEmpty("description", v.description);
}

void ReadFields(FieldReader& r, ReviewSource* v) {
  r.Embed<FetchContext>(v);
  r.Get("copied_from", &v->copied_from);
  r.Get("action", &v->action);
  r.Get("description", &v->description);
}

void WriteFields(FieldWriter& w, const CommentHistoryItem& v) {
  w.Always("id", v.id);
  w.Always("comment_id", v.comment_id);
  w.Always("comment_ref", v.comment_ref);
  w.IfNotEmpty("text", v.text);
  w.IfNotEmpty("created_by", v.created_by);
  w.IfNotEmpty("created_by_id", v.created_by_id);
  w.Always("create_ts", v.create_ts);
}

void ReadFields(FieldReader& r, CommentHistoryItem* v) {
  r.Get("id", &v->id);
  r.Get("comment_id", &v->comment_id);
  r.Get("comment_ref", &v->comment_ref);
  r.Get("text", &v->text);
  r.Get("created_by", &v->created_by);
  r.Get("created_by_id", &v->created_by_id);
  r.Get("create_ts", &v->create_ts);
}

void WriteFields(FieldWriter& w, const Review& v) {
  w.Always("id", v.id);
  w.Always("status", v.status);
  w.Always("severity", v.severity);
  w.Always("action", v.action);
  w.Always("createdBy", v.created_by);
  w.Always("created_by_id", v.created_by_id);
  w.Always("time", v.time);
  w.Always("createdFrom", v.created_from);
  w.IfNotEmpty("createdFromContext", v.created_from_context);
  w.IfNotEmpty("reviewer_attrs", v.reviewer_attrs);
  w.IfNotEmpty("comment", v.comment);
}

void ReadFields(FieldReader& r, Review* v) {
  r.Get("id", &v->id);
  r.Get("status", &v->status);
  r.Get("severity", &v->severity);
  r.Get("action", &v->action);
  r.Get("createdBy", &v->created_by);
  r.Get("created_by_id", &v->created_by_id);
  r.Get("time", &v->time);
  r.Get("createdFrom", &v->created_from);
  r.Get("createdFromContext", &v->created_from_context);
  r.Get("reviewer_attrs", &v->reviewer_attrs);
  r.Get("comment", &v->comment);
}

void WriteFields(FieldWriter& w, const Comment& v) {
  w.Always("id", v.id);
  w.Always("text", v.text);
  w.Always("type", v.type);
  w.Always("ref", v.ref);
  w.Always("createdBy", v.created_by);
  w.Always("created_by_id", v.created_by_id);
  w.Always("invariant", v.invariant);
  w.Always("createTs", v.create_ts);
  w.IfNotEmpty("updateTs", v.update_ts);
  w.IfNotEmpty("commentator_attrs", v.commentator_attrs);
  w.IfNotEmpty("review", v.review);
  w.IfNotEmpty("history", v.history);
  w.IfNotEmpty("updatedBy", v.updated_by);
  w.IfNotEmpty("updated_by_id", v.updated_by_id);
  w.IfNotEmpty("deleted_by_id", v.deleted_by_id);
}

void ReadFields(FieldReader& r, Comment* v) {
  r.Get("id", &v->id);
  r.Get("text", &v->text);
  r.Get("type", &v->type);
  r.Get("ref", &v->ref);
  r.Get("createdBy", &v->created_by);
  r.Get("created_by_id", &v->created_by_id);
  r.Get("invariant", &v->invariant);
  r.Get("createTs", &v->create_ts);
  r.Get("updateTs", &v->update_ts);
  r.Get("commentator_attrs", &v->commentator_attrs);
  r.Get("review", &v->review);
  r.Get("history", &v->history);
  r.Get("updatedBy", &v->updated_by);
  r.Get("updated_by_id", &v->updated_by_id);
  r.Get("deleted_by_id", &v->deleted_by_id);
}

}  // namespace rv::formats
