// Request records of the server's public markup interface: the body of a
// markup export and the query parameters of a markup import.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"

namespace rv::formats {
class FieldWriter;
}  // namespace rv::formats

namespace rv::engine {

// Query parameters: key -> values.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// A snapshot selection: a snapshot name pattern or a list of snapshot ids.
struct SnapshotFilter {
  std::string pattern;           // "pattern", left out when empty
  std::vector<std::string> ids;  // "ids", left out when empty
};

// What the copier hands along with an export; never serialised.
struct PubCopierRequest {
  ByteWriter* report_out = nullptr;  // not owned
};

// The body of a markup export: one compact JSON object, members in field
// order, every member written except the ones marked.
struct PubExportRequest {
  std::vector<std::string> source;      // "source": project, then branch
  std::string source_id;                // "source_id"
  bool skip_comments = false;           // "skip_comments"
  bool skip_review = false;             // "skip_review"
  std::string format;                   // "format": "json" (review lines) or "proto" (stream)
  bool compressed = false;              // "compressed": a gzip-compressed answer
  bool export_all = false;              // "export_all"
  bool review_list = false;             // "review_list"
  bool include_artifacts = false;       // "include_artifacts"
  std::vector<SnapshotFilter> filters;  // "filters", left out when empty
  PubCopierRequest pub_copier_request;
};

// The JSON members of the records, for formats::ToJson.
void WriteFields(formats::FieldWriter& w, const SnapshotFilter& v);
void WriteFields(formats::FieldWriter& w, const PubExportRequest& v);

// The request body as sent: compact JSON, escaped as the server's own
// encoder escapes.
std::string ExportRequestBody(const PubExportRequest& request);

// The parameters of a markup import.
struct PubImportRequest {
  std::vector<std::string> target;    // "project" and "branch", when exactly two
  std::string target_id;              // "target_id", when not empty
  std::string overwrite;              // "overwrite": "none", "force" or "last"; "none" when empty
  bool skip_comments = false;         // "skip_comments"
  bool skip_review = false;           // "skip_review"
  bool dry_run = false;               // "dry_run"
  bool response_with_result = false;  // "response_with_result"
  std::optional<std::string> description;   // "description", when set and not empty
  std::optional<std::string> generated_by;  // "generated_by", when set and not empty
  bool review_list = false;                 // "review_list"
  std::string system_id;                    // "system_id", when not empty

  // One value per key; booleans as "true" or "false", always present.
  // Callers may add further parameters to the result.
  QueryValues Encode() const;
};

}  // namespace rv::engine
