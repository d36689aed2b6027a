// Warnings (markers) as the history server serves them: location, marker,
// traces and the reply of a marker's trace request.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "formats/rest/json_fields.h"
#include "formats/rest/review_model.h"

namespace rv::formats {

// A marker's additional attributes: name to any JSON value. Written with the
// names in ascending byte order.
using OptionalFields = std::map<std::string, Json>;

// A place in the sources; embedded (its keys at the same level) in Marker and
// TraceEntry.
struct MarkerLocation {
  std::string file;
  std::string function;
  uint32_t line = 0;
  std::string hint;

  bool operator==(const MarkerLocation&) const = default;
};

struct TraceEntry : MarkerLocation {
  uint32_t col = 0;
  bool spec = false;
  std::string info;

  bool operator==(const TraceEntry&) const = default;
};

struct Trace {
  std::string role;
  std::vector<TraceEntry> locations;

  bool operator==(const Trace&) const = default;
};

// One warning.
struct Marker : MarkerLocation {
  std::string id;
  uint32_t loc_id = 0;
  std::string lang;
  std::string tool;
  std::string warn_class;
  std::string mtid;
  std::string msg;
  std::string details;
  uint32_t flags = 0;
  std::string invariant;
  std::vector<Trace> traces;
  Json review;  // the group's markup as served, any JSON value; null when absent
  std::vector<Comment> comments;
  OptionalFields optionals;
  std::vector<std::string> tags;

  bool operator==(const Marker&) const = default;
};

// The reply of a marker's trace request. Its own traces hide the embedded
// marker's: the "traces" key fills and writes this list, and Marker::traces
// stays empty when read.
struct MarkerWithTrace : Marker {
  std::vector<Trace> traces;

  bool operator==(const MarkerWithTrace&) const = default;
};

struct MarkerTrace {
  std::string id;
  std::vector<Trace> traces;

  bool operator==(const MarkerTrace&) const = default;
};

// clang-format off
template <>
inline constexpr auto kJsonKeys<MarkerLocation> = std::tuple{
    IfNotEmpty("file", &MarkerLocation::file),
    IfNotEmpty("function", &MarkerLocation::function),
    Always("line", &MarkerLocation::line),
    IfNotEmpty("loc_hint", &MarkerLocation::hint),
};

template <>
inline constexpr auto kJsonKeys<TraceEntry> = std::tuple{
    Embed<MarkerLocation>(),
    Always("col", &TraceEntry::col),
    Always("spec", &TraceEntry::spec),
    IfNotEmpty("info", &TraceEntry::info),
};

template <>
inline constexpr auto kJsonKeys<Trace> = std::tuple{
    IfNotEmpty("role", &Trace::role),
    IfNotEmpty("locations", &Trace::locations),
};

template <>
inline constexpr auto kJsonKeys<Marker> = std::tuple{
    IfNotEmpty("id", &Marker::id),
    Embed<MarkerLocation>(),
    IfNotEmpty("locID", &Marker::loc_id),
    IfNotEmpty("lang", &Marker::lang),
    IfNotEmpty("tool", &Marker::tool),
    IfNotEmpty("warnClass", &Marker::warn_class),
    IfNotEmpty("mtid", &Marker::mtid),
    IfNotEmpty("msg", &Marker::msg),
    IfNotEmpty("details", &Marker::details),
    Always("flags", &Marker::flags),
    IfNotEmpty("invariant", &Marker::invariant),
    IfNotEmpty("traces", &Marker::traces),
    IfNotEmpty("review", &Marker::review),
    IfNotEmpty("comments", &Marker::comments),
    IfNotEmpty("optionals", &Marker::optionals),
    IfNotEmpty("tags", &Marker::tags),
};

template <>
inline constexpr auto kJsonKeys<MarkerWithTrace> = std::tuple{
    Embed<Marker>(),
    IfNotEmpty("traces", &MarkerWithTrace::traces).Hiding(&Marker::traces),
};

template <>
inline constexpr auto kJsonKeys<MarkerTrace> = std::tuple{
    IfNotEmpty("id", &MarkerTrace::id),
    IfNotEmpty("traces", &MarkerTrace::traces),
};
// clang-format on

}  // namespace rv::formats
