// The marker-match request: pairs of markers of one branch that the server is
// to treat as the same warning.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "formats/rest/json_fields.h"

namespace rv::formats {

// The in-memory form of one match: the branch id and the two marker ids.
struct Match {
  std::string container_id;
  std::string first_id;
  std::string second_id;

  bool operator==(const Match&) const = default;
};

// One match operation as sent.
struct MatchHTTPEntry {
  std::string container;  // "branch_id"
  std::string mid1;       // "marker_id1"
  std::string mid2;       // "marker_id2"

  bool operator==(const MatchHTTPEntry&) const = default;
};

// The request body. entries is always written: null when absent, [] when it
// exists but is empty. The three single fields are the one-operation form;
// a client that sends the list form leaves them absent.
struct MatchHTTPRequest {
  std::optional<std::vector<MatchHTTPEntry>> entries;
  std::optional<std::string> container;  // "branch_id"
  std::optional<std::string> mid1;       // "marker_id1"
  std::optional<std::string> mid2;       // "marker_id2"

  // Replaces the entries by one per match, in order, and clears the single
  // fields.
  MatchHTTPRequest& FromMatches(std::span<const Match> matches);
  // Appends one entry per pair, in order, all with the given branch id.
  MatchHTTPRequest& AddEntries(const std::string& container_id,
                               std::span<const std::pair<std::string, std::string>> pairs);
  // One Match per entry, in order; the single fields are not looked at.
  std::vector<Match> ToMatchVec() const;

  bool operator==(const MatchHTTPRequest&) const = default;
};

// clang-format off
template <>
inline constexpr auto kJsonKeys<MatchHTTPEntry> = std::tuple{
    Always("branch_id", &MatchHTTPEntry::container),
    Always("marker_id1", &MatchHTTPEntry::mid1),
    Always("marker_id2", &MatchHTTPEntry::mid2),
};

template <>
inline constexpr auto kJsonKeys<MatchHTTPRequest> = std::tuple{
    Always("entries", &MatchHTTPRequest::entries),
    IfNotEmpty("branch_id", &MatchHTTPRequest::container),
    IfNotEmpty("marker_id1", &MatchHTTPRequest::mid1),
    IfNotEmpty("marker_id2", &MatchHTTPRequest::mid2),
};
// clang-format on

}  // namespace rv::formats
