#include "engine/marker_adapter.h"

#include <xxhash.h>

#include <unordered_map>

#include "base/lang.h"

namespace rv::engine {
namespace {

struct CheckerAttributes {
  std::string severity;
  std::string reliability;
  std::string situation;
  std::vector<std::string> labels;
};

using CheckerIndex = std::unordered_map<uint64_t, CheckerAttributes>;

CheckerIndex IndexCheckers(std::span<const CheckerEntry> checkers) {
  CheckerIndex index;
  for (const CheckerEntry& entry : checkers) {
    for (const std::string& lang : entry.languages) {
      index[CheckerKey(lang, entry.warn_class)] = {
          entry.severity, entry.reliability, entry.situation,
          entry.labels.value_or(std::vector<std::string>{})};
    }
  }
  return index;
}

std::vector<formats::MarkerFull::Trace> CopyTraces(std::span<const formats::Trace> traces) {
  std::vector<formats::MarkerFull::Trace> copies;
  copies.reserve(traces.size());
  for (const formats::Trace& trace : traces) {
    formats::MarkerFull::Trace& copy = copies.emplace_back();
    copy.role = trace.role;
    copy.locations.reserve(trace.locations.size());
    for (const formats::TraceEntry& entry : trace.locations) {
      copy.locations.push_back(
          {entry.file, entry.function, entry.line, entry.col, entry.spec, entry.info});
    }
  }
  return copies;
}

}  // namespace

uint64_t CheckerKey(std::string_view lang, std::string_view warn_class) {
  std::string bytes = NormalizeLang(lang);
  bytes.append(warn_class);
  return XXH64(bytes.data(), bytes.size(), 0);
}

std::vector<AdaptedMarker> AdaptMarkers(std::span<const CheckerEntry> checkers,
                                        std::span<const formats::Marker> markers) {
  const CheckerIndex index = IndexCheckers(checkers);
  std::vector<AdaptedMarker> adapted;
  adapted.reserve(markers.size());
  for (const formats::Marker& marker : markers) {
    AdaptedMarker& out = adapted.emplace_back();
    out.file = marker.file;
    out.function = marker.function;
    out.line = marker.line;
    out.loc_id = marker.loc_id;
    out.lang = marker.lang;
    out.tool = marker.tool;
    out.warn_class = marker.warn_class;
    out.mtid = marker.mtid;
    out.msg = marker.msg;
    out.details = marker.details;
    out.invariant = marker.invariant;
    out.review = &marker.review;
    out.comments = marker.comments;
    out.traces = CopyTraces(marker.traces);
    if (!index.empty()) {
      if (auto it = index.find(CheckerKey(marker.lang, marker.warn_class)); it != index.end()) {
        out.checker_severity = it->second.severity;
        out.checker_reliability = it->second.reliability;
        out.checker_situation = it->second.situation;
        out.checker_labels = it->second.labels;
      }
    }
  }
  return adapted;
}

formats::MarkerFull ToMarkerFull(const AdaptedMarker& marker) {
  formats::MarkerFull full;
  full.id = marker.id;
  full.file = marker.file;
  full.function = marker.function;
  full.line = marker.line;
  full.loc_id = marker.loc_id;
  full.lang = marker.lang;
  full.tool = marker.tool;
  full.warn_class = marker.warn_class;
  full.mtid = marker.mtid;
  full.msg = marker.msg;
  full.details = marker.details;
  full.flags = marker.flags;
  full.traces = marker.traces;
  full.checker_severity = marker.checker_severity;
  full.checker_reliability = marker.checker_reliability;
  full.checker_situation = marker.checker_situation;
  full.checker_origin = marker.checker_origin;
  if (marker.review != nullptr) full.review = *marker.review;
  full.review_history = marker.review_history;
  full.comments.assign(marker.comments.begin(), marker.comments.end());
  full.invariant = marker.invariant;
  full.tags = marker.tags;
  full.orig_func = marker.orig_func;
  full.checker_labels = marker.checker_labels;
  return full;
}

std::vector<formats::MarkerFull> ToMarkerFull(std::span<const AdaptedMarker> markers) {
  std::vector<formats::MarkerFull> full;
  full.reserve(markers.size());
  for (const AdaptedMarker& marker : markers) full.push_back(ToMarkerFull(marker));
  return full;
}

}  // namespace rv::engine
