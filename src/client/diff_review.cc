// The diff-review body: two review sets paired by rules into a diff report.
#include <algorithm>

#include "base/logger.h"
#include "base/release_at_exit.h"
#include "client/progress_task.h"
#include "client/requests.h"
#include "client/result_writer.h"
#include "client/reviewer.h"
#include "client/rule_log.h"
#include "client/snapshot_info.h"
#include "engine/field_values.h"
#include "engine/repair.h"
#include "formats/exchange_files.h"

namespace rv::client {
namespace {

// Leaves the reviews someone has triaged: review data that is not exactly
// the untriaged default.
void KeepTriaged(engine::ReviewList& reviews) {
  std::erase_if(reviews, [](const engine::ReviewPtr& r) {
    return !r->has_review_data() || engine::IsUntriaged(*r);
  });
}

// Removes the matched pairs of two equal invariants; the others keep their order.
void DropEqualInvariantPairs(proto::ReviewDiffReport& report) {
  auto* matched = report.mutable_matched();
  auto kept = std::remove_if(matched->begin(), matched->end(), [](const auto& pair) {
    return pair.v1().invariant() == pair.v2().invariant();
  });
  matched->erase(kept, matched->end());
}

}  // namespace

Result<void> Reviewer::DiffReview(const Context& ctx, const DiffReviewRequest& request) {
  // The command refuses such a word before the run; nor may any other caller
  // replace a result with an empty report.
  RV_TRY(formats::CheckDiffReportFormat(request.report_format));
  auto [v1, v2] = RV_TRY(GetMarkupPair(
      ctx, request.autofix_mode, {request.project, request.branch, request.source_file},
      {request.target_project, request.target_branch, request.target_file}));
  std::optional<engine::ReviewList>* sides[] = {&v1, &v2};
  for (size_t side = 0; side < 2; ++side) {
    if (request.triaged[side] && *sides[side]) KeepTriaged(**sides[side]);
  }
  if (request.invariant_match) {
    for (auto* side : sides) {
      if (*side) engine::OrderByChecker(**side);
    }
  }
  SnapshotStep snapshots = RV_TRY(FetchSnapshotInfo(ctx, request, TargetSide::kPresent));
  const size_t v1_size = v1 ? v1->size() : 0;
  const size_t v2_size = v2 ? v2->size() : 0;
  GlobalLogger().Infof("Diffing %v review pairs with %v rules", v1_size * v2_size,
                       request.rules.size());
  LogRules(request.rules);
  if (request.skip_comments) {
    for (auto* side : sides) {
      if (!*side) continue;
      for (const auto& r : **side) r->clear_comments();
    }
  }

  Result<proto::ReviewDiffReport> report;
  {
    ProgressTask progress(engine::PercentRatioFirst);
    engine::Modifier modifier(engine::ModifierOptions{
        .rules = request.rules,
        .sources = v1.value_or(engine::ReviewList{}),
        .targets = std::move(v2),
        .verbose = request.verbose,
        .matcher = {.minimize_strategy = engine::MinimizeStrategy::kByLocation,
                    .match_by_invariants = request.invariant_match,
                    .progress = progress.HandOver(),
                    .percent = progress.Percent()},
        .snapshots = snapshot_info_,
        .source_filter = snapshots.source_filter,
        .target_filter = snapshots.target_filter,
    });
    report = modifier.Diff(ctx);
    if (!report) return Fail(Errorf("failed to diff reviews: %w", report.error()));
    progress.Finish();
  }

  if (request.out.empty()) {
    GlobalLogger().Info("Writing result to stdout");
  } else {
    GlobalLogger().Infof("Writing result to %v", request.out);
  }
  if (request.skip_matched_invariants) DropEqualInvariantPairs(*report);
  // A JSON encoding failure is returned like a failed write; a report the
  // text form cannot hold ends the run. Either leaves nothing written.
  Result<void> written = WriteDiffReport(ctx, *report, request.report_format, request.out);
  ReleaseAtExit(std::move(*report));
  return written;
}

}  // namespace rv::client
