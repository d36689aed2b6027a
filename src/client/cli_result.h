// What a replicate or modify run produced, as the result writer and the
// HTML report see it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "client/snapshot_info.h"
#include "engine/review_matcher.h"
#include "proto/exchange_pub.pb.h"

namespace rv::client {

struct ReviewerCLIResult {
  // The source reviews some action copied from, each once, in loaded order.
  engine::ReviewList sources;
  // The target reviews the run changed, in the engine's order.
  engine::ReviewList targets;
  // Target review id -> the id of the source whose markup it received last.
  std::unordered_map<uint64_t, uint64_t> links;
  proto::ReviewModificationJournal journal;
  LinkMap hrefs;

  // links from the journal's actions, in journal order (a later action on a
  // target replaces an earlier one).
  void LinkFromJournal();
  // Fills sources and targets from links.
  void Minimize(const engine::ReviewList& loaded_sources, const engine::ReviewList& targets);

  // The server link of the review in the snapshot (project id, branch id,
  // snapshot id); empty when there is none.
  std::string Href(const proto::Review& review, const std::array<std::string, 3>& ids) const;
  // The source review id recorded for a target id.
  std::optional<uint64_t> Source(uint64_t target_id) const;
};

}  // namespace rv::client
