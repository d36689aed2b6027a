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
// else is owned, traces included. The fields are MarkerFull's. The review is
// the marker's review value (JSON null when it has none); nullptr only in a
// record not made by AdaptMarkers, and then read as null.
using AdaptedMarker =
    formats::BasicMarkerFull<const formats::Json*, std::span<const formats::Comment>>;

// One record per marker, in order. Checker attributes come from `checkers`
// (no table is an empty one): each entry is filed under CheckerKey(language,
// warn_class) for each of its languages, in table order, a later entry
// replacing an earlier one under the same key; a marker gets what is filed
// under CheckerKey(marker.lang, marker.warn_class), or empty texts and an
// empty label list (never an absent one). The markers' location hints,
// optional fields, ids, flags and tags are not carried over, and the checker
// origin, review history and original function are left empty. Never fails.
std::vector<AdaptedMarker> AdaptMarkers(std::span<const CheckerEntry> checkers,
                                        std::span<const formats::Marker> markers);

// The record as a MarkerFull that owns everything: every field copied, the
// review and the comments out of the marker list.
formats::MarkerFull ToMarkerFull(const AdaptedMarker& marker);
std::vector<formats::MarkerFull> ToMarkerFull(std::span<const AdaptedMarker> markers);

}  // namespace rv::engine
