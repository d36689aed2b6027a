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

struct MarkerFull {
  struct Location {
    std::string file;
    std::string function;
    uint32_t line = 0;
    uint32_t col = 0;
    bool spec = false;
    std::string info;

    bool operator==(const Location&) const = default;
  };

  struct Trace {
    std::string role;
    std::vector<Location> locations;

    bool operator==(const Trace&) const = default;
  };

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
  Json review;  // any JSON value; null when absent
  std::vector<Json> review_history;
  std::vector<Comment> comments;
  std::string invariant;
  std::vector<std::string> tags;
  std::string orig_func;
  std::vector<std::string> checker_labels;

  bool operator==(const MarkerFull&) const = default;
};

void WriteFields(FieldWriter& w, const MarkerFull::Location& v);
void ReadFields(FieldReader& r, MarkerFull::Location* v);
void WriteFields(FieldWriter& w, const MarkerFull::Trace& v);
void ReadFields(FieldReader& r, MarkerFull::Trace* v);
void WriteFields(FieldWriter& w, const MarkerFull& v);
void ReadFields(FieldReader& r, MarkerFull* v);

// clang-format off
template <>
inline constexpr auto kJsonKeys<MarkerFull::Location> = std::tuple{
    IfNotEmpty("file", &MarkerFull::Location::file),
    IfNotEmpty("function", &MarkerFull::Location::function),
    Always("line", &MarkerFull::Location::line),
    Always("col", &MarkerFull::Location::col),
    Always("spec", &MarkerFull::Location::spec),
    IfNotEmpty("info", &MarkerFull::Location::info),
};

template <>
inline constexpr auto kJsonKeys<MarkerFull::Trace> = std::tuple{
    IfNotEmpty("role", &MarkerFull::Trace::role),
    IfNotEmpty("locations", &MarkerFull::Trace::locations),
};

template <>
inline constexpr auto kJsonKeys<MarkerFull> = std::tuple{
    IfNotEmpty("id", &MarkerFull::id),
    IfNotEmpty("file", &MarkerFull::file),
    IfNotEmpty("function", &MarkerFull::function),
    Always("line", &MarkerFull::line),
    IfNotEmpty("locID", &MarkerFull::loc_id),
    IfNotEmpty("lang", &MarkerFull::lang),
    IfNotEmpty("tool", &MarkerFull::tool),
    IfNotEmpty("warnClass", &MarkerFull::warn_class),
    IfNotEmpty("mtid", &MarkerFull::mtid),
    IfNotEmpty("msg", &MarkerFull::msg),
    IfNotEmpty("details", &MarkerFull::details),
    Always("flags", &MarkerFull::flags),
    IfNotEmpty("traces", &MarkerFull::traces),
    IfNotEmpty("checker_severity", &MarkerFull::checker_severity),
    IfNotEmpty("checker_reliability", &MarkerFull::checker_reliability),
    IfNotEmpty("checker_situation", &MarkerFull::checker_situation),
    IfNotEmpty("checker_origin", &MarkerFull::checker_origin),
    IfNotEmpty("review", &MarkerFull::review),
    IfNotEmpty("review_history", &MarkerFull::review_history),
    IfNotEmpty("comments", &MarkerFull::comments),
    IfNotEmpty("invariant", &MarkerFull::invariant),
    IfNotEmpty("tags", &MarkerFull::tags),
    IfNotEmpty("origFunc", &MarkerFull::orig_func),
    IfNotEmpty("checker_labels", &MarkerFull::checker_labels),
};
// clang-format on

}  // namespace rv::formats
