/*
 * Adapts the engine's snapshot lookup to the report's RSnapshotsInfoProvider:
 * SnapshotsInfoFromEngine wraps a shared engine provider in a private class whose GetSnapshots
 * forwards each call unchanged.
 */
#include "report/html/providers.h"

#include <utility>

namespace rv::report {
namespace {

class EngineSnapshots final : public RSnapshotsInfoProvider {
 public:
  explicit EngineSnapshots(std::shared_ptr<const engine::SnapshotInfoProvider> snapshots)
      : snapshots_(std::move(snapshots)) {}
  const engine::SnapshotList* GetSnapshots(const Context& ctx,
                                           std::string_view invariant) const override {
    return snapshots_->GetSnapshots(ctx, invariant);
  }

 private:
  std::shared_ptr<const engine::SnapshotInfoProvider> snapshots_;
};

}  // namespace

std::shared_ptr<const RSnapshotsInfoProvider> SnapshotsInfoFromEngine(
    std::shared_ptr<const engine::SnapshotInfoProvider> snapshots) {
  // A null engine provider gives a null result rather than a wrapper around null, so its absence
  // carries through to whoever installs it.
  if (snapshots == nullptr) return nullptr;
  return std::make_shared<EngineSnapshots>(std::move(snapshots));
}

}  // namespace rv::report
