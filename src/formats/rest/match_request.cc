/*
 * Converts between in-memory Match values and the request's entry list: FromMatches rebuilds it,
 * AddEntries appends, ToMatchVec reads it back.
 */
#include "formats/rest/match_request.h"

namespace rv::formats {

MatchHTTPRequest& MatchHTTPRequest::FromMatches(std::span<const Match> matches) {
  // Replaces any earlier list with an empty one, even for zero matches, so entries is then written
  // as [] rather than null.
  entries.emplace();
  entries->reserve(matches.size());
  for (const Match& m : matches) entries->push_back({m.container_id, m.first_id, m.second_id});
  container.reset();
  mid1.reset();
  mid2.reset();
  return *this;
}

MatchHTTPRequest& MatchHTTPRequest::AddEntries(
    const std::string& container_id, std::span<const std::pair<std::string, std::string>> pairs) {
  // Creates the list only when absent, keeping earlier entries.
  if (!entries) entries.emplace();
  for (const auto& [first, second] : pairs) entries->push_back({container_id, first, second});
  return *this;
}

std::vector<Match> MatchHTTPRequest::ToMatchVec() const {
  std::vector<Match> out;
  if (!entries) return out;
  out.reserve(entries->size());
  for (const MatchHTTPEntry& e : *entries) out.push_back({e.container, e.mid1, e.mid2});
  return out;
}

}  // namespace rv::formats
