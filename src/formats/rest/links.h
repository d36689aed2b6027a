// Links from warning groups to their pages on the server.
#pragma once

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "formats/rest/json_fields.h"

namespace rv::formats {

// The body of a link request: one link per invariant in the snapshot.
struct GenerateLinksRequest {
  std::vector<std::string> invariants;
  std::string project_id;
  std::string branch_id;
  std::string snapshot_id;
  std::string public_url;  // "url": the server URL the client uses

  bool operator==(const GenerateLinksRequest&) const = default;
};

// Its reply: pairs of (invariant, link), each a JSON array of two texts.
struct GenerateLinksResponse {
  std::vector<std::array<std::string, 2>> links;

  bool operator==(const GenerateLinksResponse&) const = default;
};

// clang-format off
template <>
inline constexpr auto kJsonKeys<GenerateLinksRequest> = std::tuple{
    IfNotEmpty("invariants", &GenerateLinksRequest::invariants),
    Always("project_id", &GenerateLinksRequest::project_id),
    Always("branch_id", &GenerateLinksRequest::branch_id),
    Always("snapshot_id", &GenerateLinksRequest::snapshot_id),
    Always("url", &GenerateLinksRequest::public_url),
};

template <>
inline constexpr auto kJsonKeys<GenerateLinksResponse> = std::tuple{
    IfNotEmpty("links", &GenerateLinksResponse::links),
};
// clang-format on

}  // namespace rv::formats
