// What the report needs from outside the review records: server links and
// copy sources (RLinkProvider), and the snapshots that hold a warning group
// (RSnapshotsInfoProvider). Both are optional; a page without them lacks
// those links. The renderer calls them on its own thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "engine/modifier.h"
#include "proto/exchange_pub.pb.h"

namespace rv::report {

// (project, branch, snapshot): their ids or their names.
using SnapshotTriple = std::array<std::string, 3>;

class RLinkProvider {
 public:
  virtual ~RLinkProvider() = default;
  // The link into the server's web interface for the review in the
  // snapshot whose ids are given; empty when there is none. Never fails.
  virtual std::string Href(const proto::Review& review, const SnapshotTriple& ids) const = 0;
  // For a review whose markup a run copied from another review, that
  // review's id; nothing for any other id. Never fails.
  virtual std::optional<uint64_t> Source(uint64_t review_id) const = 0;
};

class RSnapshotsInfoProvider {
 public:
  virtual ~RSnapshotsInfoProvider() = default;
  // The snapshots that hold the invariant (only `snapshots` is read, each
  // entry with its project and branch), or nullptr when none does. Must
  // answer from memory, never fail, and give the same list for the same
  // invariant for as long as the provider lives.
  virtual const engine::SnapshotList* GetSnapshots(const Context& ctx,
                                                   std::string_view invariant) const = 0;
};

// The engine's snapshot provider seen as the report's; the result shares
// ownership of it.
std::shared_ptr<const RSnapshotsInfoProvider> SnapshotsInfoFromEngine(
    std::shared_ptr<const engine::SnapshotInfoProvider> snapshots);

}  // namespace rv::report
