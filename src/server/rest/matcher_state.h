// Start-up state of the marker-matcher module: its two expressions and its
// three request queues. Nothing in the tool reads them.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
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
#include "server/rest/raw_markers.h"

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

// The server's marker matcher and its invariant generator; their state is
// the server's, and the tool makes neither.
struct Matcher {};
struct InvariantGenerator {};

// Where the matcher reports what it learns of invariants, raw markers and
// snapshots. No code of the tool implements or calls it.
class InvJournal {
 public:
  virtual ~InvJournal() = default;
  virtual void OnInvariants(const Context& ctx, const std::string& first, const std::string& second,
                            const std::vector<std::array<std::string, 3>>& triples) = 0;
  virtual void OnRawMarker(const Context& ctx, const RawMarkers& markers) = 0;
  virtual void OnRawMarkerInvariants(const Context& ctx, const RawMarkers& markers) = 0;
  virtual void OnSnapshot(const Context& ctx, const std::string& first, const std::string& second,
                          uint64_t count) = 0;
  virtual void OnTotalSnapshotCount(const Context& ctx, uint64_t count) = 0;
  virtual bool Skip(const Context& ctx, const std::string& text) = 0;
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
