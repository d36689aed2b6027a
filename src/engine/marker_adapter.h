// Conversion of the server's warning records (Marker) into full warning
// records, optionally enriched with the attributes of a checker table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/rest/marker_full.h"
#include "formats/rest/markers.h"
#include "formats/rest/review_model.h"

namespace rv::engine {

// One entry of a checker table: the attributes of a warning class in the
// languages it applies to.
struct CheckerEntry {
  std::string warn_class;
  std::string situation;
  std::string reliability;
  std::string severity;
  std::vector<std::string> languages;
  std::optional<std::vector<std::string>> labels;
};

// The key a checker's attributes are filed under: XXH64 (seed 0) of the
// bytes of NormalizeLang(lang) followed directly by those of warn_class.
uint64_t CheckerKey(std::string_view lang, std::string_view warn_class);

// A full warning record whose review and comments are the source marker's
// own, not copies: they are views into the marker list passed to
// AdaptMarkers, valid while that list lives and is not changed. Everything
// else is owned, traces included. The fields mean what MarkerFull's do.
struct AdaptedMarker {
  std::string id;  // left empty by the adapter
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
  uint32_t flags = 0;  // left 0 by the adapter
  std::vector<formats::MarkerFull::Trace> traces;
  std::string checker_severity;
  std::string checker_reliability;
  std::string checker_situation;
  std::optional<std::string> checker_origin;  // left absent by the adapter
  // The marker's review value (JSON null when it has none); nullptr only in
  // a record not made by AdaptMarkers, and then read as null.
  const formats::Json* review = nullptr;
  std::vector<formats::Json> review_history;  // left empty by the adapter
  std::span<const formats::Comment> comments;
  std::string invariant;
  std::vector<std::string> tags;            // left empty by the adapter
  std::string orig_func;                    // left empty by the adapter
  std::vector<std::string> checker_labels;  // an empty list, never absent, without an entry
};

// One record per marker, in order. Checker attributes come from `checkers`
// (no table is an empty one): each entry is filed under CheckerKey(language,
// warn_class) for each of its languages, in table order, a later entry
// replacing an earlier one under the same key; a marker gets what is filed
// under CheckerKey(marker.lang, marker.warn_class), or empty texts and an
// empty label list. The markers' location hints, optional fields, ids, flags
// and tags are not carried over. Never fails.
std::vector<AdaptedMarker> AdaptMarkers(std::span<const CheckerEntry> checkers,
                                        std::span<const formats::Marker> markers);

// The record as a MarkerFull that owns everything: the review and the
// comments are copied out of the marker list.
formats::MarkerFull ToMarkerFull(const AdaptedMarker& marker);
std::vector<formats::MarkerFull> ToMarkerFull(std::span<const AdaptedMarker> markers);

}  // namespace rv::engine
