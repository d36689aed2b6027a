#include "formats/rest/match_request.h"

namespace rv::formats {

MatchHTTPRequest& MatchHTTPRequest::FromMatches(std::span<const Match> matches) {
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

void WriteFields(FieldWriter& w, const MatchHTTPEntry& v) {
  w.Always("branch_id", v.container);
  w.Always("marker_id1", v.mid1);
  w.Always("marker_id2", v.mid2);
}

void ReadFields(FieldReader& r, MatchHTTPEntry* v) {
  r.Get("branch_id", &v->container);
  r.Get("marker_id1", &v->mid1);
  r.Get("marker_id2", &v->mid2);
}

void WriteFields(FieldWriter& w, const MatchHTTPRequest& v) {
  w.Always("entries", v.entries);
  w.IfNotEmpty("branch_id", v.container);
  w.IfNotEmpty("marker_id1", v.mid1);
  w.IfNotEmpty("marker_id2", v.mid2);
}

void ReadFields(FieldReader& r, MatchHTTPRequest* v) {
  r.Get("entries", &v->entries);
  r.Get("branch_id", &v->container);
  r.Get("marker_id1", &v->mid1);
  r.Get("marker_id2", &v->mid2);
}

}  // namespace rv::formats
