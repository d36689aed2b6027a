// The full warning record that the filter language and the prompt builder
// work on, built from a Marker by the marker adapter. Each field's JSON key is
// also its name in the filter-expression environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "formats/rest/json_fields.h"
#include "formats/rest/review_model.h"

namespace rv::formats {

// A place on a full warning record's trace.
struct MarkerFullLocation {
  std::string file;
  std::string function;
  uint32_t line = 0;
  uint32_t col = 0;
  bool spec = false;
  std::string info;

  bool operator==(const MarkerFullLocation&) const = default;
};

struct MarkerFullTrace {
  std::string role;
  std::vector<MarkerFullLocation> locations;

  bool operator==(const MarkerFullTrace&) const = default;
};

// The fields of a full warning record, declared once for both of its forms:
// MarkerFull owns everything (Review = Json, Comments = a vector of them),
// the engine's adapted record views the review and comments of the marker it
// was made from (engine/marker_adapter.h). Every other field is owned in
// both, and kMarkerFullKeys below lists them all, so that a copy from one
// form into the other is written once over that table.
template <typename Review, typename Comments>
struct BasicMarkerFull {
  using Location = MarkerFullLocation;
  using Trace = MarkerFullTrace;

  std::string id;
  std::string file;
  std::string function;
  uint32_t line = 0;
  uint32_t loc_id = 0;
  std::string lang;
  std::string tool;
  std::string warn_class;
  std::string mtid;
  std::string msg;
  std::string details;
  uint32_t flags = 0;
  std::vector<Trace> traces;
  std::string checker_severity;
  std::string checker_reliability;
  std::string checker_situation;
  std::optional<std::string> checker_origin;
  Review review{};  // any JSON value; null when absent
  std::vector<Json> review_history;
  Comments comments;
  std::string invariant;
  std::vector<std::string> tags;
  std::string orig_func;
  std::vector<std::string> checker_labels;

  bool operator==(const BasicMarkerFull&) const = default;
};

using MarkerFull = BasicMarkerFull<Json, std::vector<Comment>>;

// clang-format off
template <>
inline constexpr auto kJsonKeys<MarkerFullLocation> = std::tuple{
    IfNotEmpty("file", &MarkerFullLocation::file),
    IfNotEmpty("function", &MarkerFullLocation::function),
    Always("line", &MarkerFullLocation::line),
    Always("col", &MarkerFullLocation::col),
    Always("spec", &MarkerFullLocation::spec),
    IfNotEmpty("info", &MarkerFullLocation::info),
};

template <>
inline constexpr auto kJsonKeys<MarkerFullTrace> = std::tuple{
    IfNotEmpty("role", &MarkerFullTrace::role),
    IfNotEmpty("locations", &MarkerFullTrace::locations),
};

// The keys of a full warning record in either form, one row per field, in
// the order they are written.
template <typename R>
inline constexpr auto kMarkerFullKeys = std::tuple{
    IfNotEmpty("id", &R::id),
    IfNotEmpty("file", &R::file),
    IfNotEmpty("function", &R::function),
    Always("line", &R::line),
    IfNotEmpty("locID", &R::loc_id),
    IfNotEmpty("lang", &R::lang),
    IfNotEmpty("tool", &R::tool),
    IfNotEmpty("warnClass", &R::warn_class),
    IfNotEmpty("mtid", &R::mtid),
    IfNotEmpty("msg", &R::msg),
    IfNotEmpty("details", &R::details),
    Always("flags", &R::flags),
    IfNotEmpty("traces", &R::traces),
    IfNotEmpty("checker_severity", &R::checker_severity),
    IfNotEmpty("checker_reliability", &R::checker_reliability),
    IfNotEmpty("checker_situation", &R::checker_situation),
    IfNotEmpty("checker_origin", &R::checker_origin),
    IfNotEmpty("review", &R::review),
    IfNotEmpty("review_history", &R::review_history),
    IfNotEmpty("comments", &R::comments),
    IfNotEmpty("invariant", &R::invariant),
    IfNotEmpty("tags", &R::tags),
    IfNotEmpty("origFunc", &R::orig_func),
    IfNotEmpty("checker_labels", &R::checker_labels),
};

template <>
inline constexpr auto kJsonKeys<MarkerFull> = kMarkerFullKeys<MarkerFull>;
// clang-format on

}  // namespace rv::formats
