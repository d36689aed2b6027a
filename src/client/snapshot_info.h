// The snapshot information of a run, as Reviewer's snapshot functions take
// and give it: the branches and the selector a listing is asked for, what
// the snapshot step of replicate, modify and diff-review gives (the listing
// and the filters of the snapshot options), and the warning links of the
// listed snapshots by key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/time.h"
#include "engine/modifier.h"

namespace rv::client {

// Link key of a warning in a snapshot: XXH64 (seed 0) of the snapshot id's
// bytes followed at once by the invariant's.
uint64_t LinkKey(std::string_view snapshot_id, std::string_view invariant);
using LinkMap = std::unordered_map<uint64_t, std::string>;

// Whether a snapshot (id, name, build object, time) is selected.
using SnapshotSelector = std::function<bool(const std::string& id, const std::string& name,
                                            const std::optional<std::string>& build_object,
                                            const std::optional<Time>& time)>;

// Whether the snapshot step has a target side (replicate, diff-review) whose
// selection must find a snapshot, or only a source side (modify).
enum class TargetSide : uint8_t { kAbsent, kPresent };

// What the snapshot step of replicate, modify and diff-review gives.
struct SnapshotStep {
  engine::SnapshotList listing;
  std::shared_ptr<const engine::ModifierFilter> source_filter;  // null: all reviews
  std::shared_ptr<const engine::ModifierFilter> target_filter;
};

// A (project, branch) pair; each a name or an id.
using ProjectBranch = std::pair<std::string, std::string>;

}  // namespace rv::client
