/*
 * Turns parsed markers into AdaptedMarker records, and those into MarkerFull records. AdaptMarkers
 * copies a marker's location, message, comment and trace fields, and keeps a pointer to its review
 * instead of a copy. It fills the checker attributes from a catalog keyed by CheckerKey over the
 * normalized language and warning class. ToMarkerFull walks the two forms' key tables row by row,
 * which requires both tables to list their fields in the same order.
 */
#include "engine/marker_adapter.h"

#include <xxhash.h>

#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/lang.h"

namespace rv::engine {
namespace {

// The catalog attributes copied onto each marker that matches an entry.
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
      // One index entry per language of a catalog entry; a later entry with the same language and
      // class replaces an earlier one.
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
    // The reserve above keeps copies from reallocating while this reference is in use.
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

// One field of an adapted record into the same field of a MarkerFull: an
// owned one as it is, the views copied out.
template <typename T>
void CopyField(const T& from, T& to) {
  to = from;
}
void CopyField(const formats::Json* from, formats::Json& to) {
  // A null review pointer leaves the full record's review default-constructed.
  if (from != nullptr) to = *from;
}
void CopyField(std::span<const formats::Comment> from, std::vector<formats::Comment>& to) {
  // Comment views are copied into the owned vector.
  to.assign(from.begin(), from.end());
}

// Both forms' rows name their fields in the same order.
constexpr auto& kAdaptedKeys = formats::kMarkerFullKeys<AdaptedMarker>;
constexpr auto& kFullKeys = formats::kMarkerFullKeys<formats::MarkerFull>;

// A fold over every row: each adapted member is copied to the full member in the same row, through
// the CopyField overload for its type; if the full table had fewer rows, std::get would not
// compile.
template <size_t... kRow>
void CopyFields(const AdaptedMarker& from, formats::MarkerFull& to, std::index_sequence<kRow...>) {
  (CopyField(from.*std::get<kRow>(kAdaptedKeys).member, to.*std::get<kRow>(kFullKeys).member), ...);
}

}  // namespace

uint64_t CheckerKey(std::string_view lang, std::string_view warn_class) {
  // The normalized language followed directly by the warning class, hashed with XXH64 under seed
  // 0; IndexCheckers and AdaptMarkers both key through here, so their keys agree.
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
    // Points into markers, so the adapted records must not outlive the input markers.
    out.review = &marker.review;
    out.comments = marker.comments;
    out.traces = CopyTraces(marker.traces);
    // With an empty catalog the hashing is skipped; markers without a matching entry keep their
    // checker fields default-constructed.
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
  CopyFields(
      marker, full,
      std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(kAdaptedKeys)>>>());
  return full;
}

std::vector<formats::MarkerFull> ToMarkerFull(std::span<const AdaptedMarker> markers) {
  std::vector<formats::MarkerFull> full;
  full.reserve(markers.size());
  for (const AdaptedMarker& marker : markers) full.push_back(ToMarkerFull(marker));
  return full;
}

}  // namespace rv::engine
