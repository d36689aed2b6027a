// Start-up state of the marker-matcher module: its two expressions and its
// three request queues. Nothing in the tool reads them.
#pragma once

#include <re2/re2.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "formats/rest/json_fields.h"
#include "formats/rest/match_request.h"

namespace rv::formats {

// The answer queue of a request: an error, or nothing on success.
using RequestDone = std::shared_ptr<Channel<std::optional<Error>>>;

// Relations between invariants within a scope.
struct InvRelationRequest {
  int32_t scope = 0;
  std::string scope_id;
  std::vector<std::array<std::string, 2>> relations;
  RequestDone result;  // never in JSON
  Context ctx;         // never in JSON
};

// A request to recompute invariants; its content is the server's.
struct UpdateInvariantsRequest {
  Context ctx;
  RequestDone result;
};

// Marker matches to apply.
struct MatchRequest {
  Context ctx;
  std::vector<Match> matches;
  RequestDone result;
};

struct MatcherState {
  // "(:\s*\d+)|\s+": a ":" with a line number, or a run of white space.
  re2::RE2 line_number_or_space{R"((:\s*\d+)|\s+)"};
  // A package declaration line; group 1 is the dotted package name.
  re2::RE2 package_declaration{
      R"(^\s*package\s+([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*)\s*;$)"};
  // Hand-over queues, without buffering.
  Channel<InvRelationRequest> inv_relations{0};
  Channel<UpdateInvariantsRequest> update_invariants{0};
  Channel<MatchRequest> matches{0};
};

// The state, built by the first call (MatcherStartUp).
MatcherState& MatcherModule();

void WriteFields(FieldWriter& w, const InvRelationRequest& v);
void ReadFields(FieldReader& r, InvRelationRequest* v);

// clang-format off
template <>
inline constexpr auto kJsonKeys<InvRelationRequest> = std::tuple{
    Always("scope", &InvRelationRequest::scope),
    Always("scope_id", &InvRelationRequest::scope_id),
    Always("relations", &InvRelationRequest::relations),
    NotInJson(&InvRelationRequest::result),
    NotInJson(&InvRelationRequest::ctx),
};
// clang-format on

}  // namespace rv::formats

namespace rv::server_rest {

// Builds the matcher state (MatcherModule); later calls do nothing.
void MatcherStartUp();

}  // namespace rv::server_rest
