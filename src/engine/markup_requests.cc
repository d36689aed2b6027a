/*
 * Writes the markup requests out: the JSON members of a snapshot filter and of an export request,
 * which ExportRequestBody turns into the export body through formats::ToJsonText, and the query
 * parameters of an import.
 */
#include "engine/markup_requests.h"

#include <cassert>

#include "formats/rest/json_fields.h"

namespace rv::engine {
namespace {

// Each flag in Encode goes out as one of these two texts.
const char* BoolText(bool v) { return v ? "true" : "false"; }

}  // namespace

void WriteFields(formats::FieldWriter& w, const SnapshotFilter& v) {
  // Either member may be left out, so a filter with ids only becomes {"ids":[...]}.
  w.IfNotEmpty("pattern", v.pattern);
  w.IfNotEmpty("ids", v.ids);
}

void WriteFields(formats::FieldWriter& w, const PubExportRequest& v) {
  w.Always("source", v.source);
  w.Always("source_id", v.source_id);
  w.Always("skip_comments", v.skip_comments);
  w.Always("skip_review", v.skip_review);
  w.Always("format", v.format);
  w.Always("compressed", v.compressed);
  w.Always("export_all", v.export_all);
  w.Always("review_list", v.review_list);
  w.Always("include_artifacts", v.include_artifacts);
  // The copier request is never written; filters is the only member that can be left out.
  w.IfNotEmpty("filters", v.filters);
}

std::string ExportRequestBody(const PubExportRequest& request) {
  Result<std::string> body = formats::ToJsonText(request);
  // Only texts, booleans and lists of them: nothing can fail to encode.
  assert(body.has_value());
  // With asserts compiled out, a failed encoding gives an empty body instead of stopping the
  // program.
  return body ? *std::move(body) : std::string();
}

QueryValues PubImportRequest::Encode() const {
  QueryValues q;
  // Project and branch are sent only for exactly two texts; one or three texts set neither.
  if (target.size() == 2) {
    q["project"] = {target[0]};
    q["branch"] = {target[1]};
  }
  if (!target_id.empty()) q["target_id"] = {target_id};
  if (!system_id.empty()) q["system_id"] = {system_id};
  q["dry_run"] = {BoolText(dry_run)};
  q["skip_comments"] = {BoolText(skip_comments)};
  q["skip_review"] = {BoolText(skip_review)};
  q["response_with_result"] = {BoolText(response_with_result)};
  q["review_list"] = {BoolText(review_list)};
  // Overwrite is always sent, with "none" standing in for an empty value.
  q["overwrite"] = {overwrite.empty() ? "none" : overwrite};
  if (description && !description->empty()) q["description"] = {*description};
  if (generated_by && !generated_by->empty()) q["generated_by"] = {*generated_by};
  return q;
}

}  // namespace rv::engine
