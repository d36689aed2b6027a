// The replicate and modify bodies and the result object they produce.
#include <algorithm>
#include <unordered_set>

#include "base/key_sets.h"
#include "base/logger.h"
#include "base/parallel.h"
#include "base/release_at_exit.h"
#include "client/cli_result.h"
#include "client/html_report.h"
#include "client/output_refusals.h"
#include "client/progress_task.h"
#include "client/requests.h"
#include "client/result_writer.h"
#include "client/reviewer.h"
#include "client/rule_log.h"
#include "client/snapshot_info.h"

namespace rv::client {

void ReviewerCLIResult::LinkFromJournal() {
  // Reserves for the worst case of one new entry per action.
  links.reserve(links.size() + journal.actions_size());
  // Maps each target id to its action's source id; a later action on the same target overwrites
  // the earlier one, so the last source wins.
  for (const auto& action : journal.actions()) links[action.target_id()] = action.source_id();
}

void ReviewerCLIResult::Minimize(const engine::ReviewList& loaded_sources,
                                 const engine::ReviewList& returned_targets) {
  // The first loaded record of each id some link names.
  std::vector<uint64_t> wanted;
  wanted.reserve(links.size());
  for (const auto& [target, source] : links) wanted.push_back(source);
  // taken holds one flag per loaded record, 1 where it is kept; reading it by index keeps the kept
  // sources in loaded order.
  const std::vector<uint8_t> taken = TakeEachOnce(engine::IdsOf(loaded_sources), wanted);
  sources.clear();
  // Counting the flags sizes the list exactly before the copy.
  sources.reserve(static_cast<size_t>(std::ranges::count(taken, 1)));
  for (size_t i = 0; i < loaded_sources.size(); ++i)
    if (taken[i]) sources.push_back(loaded_sources[i]);
  // The map is only read here, so the targets are looked up on every core.
  std::vector<uint8_t> linked(returned_targets.size());
  // Each task takes up to 16384 indexes; linked holds bytes rather than vector<bool>, so threads
  // write separate elements.
  constexpr size_t kChunk = 16384;
  ParallelFor(returned_targets.size(), static_cast<size_t>(ProcessorCount()), kChunk,
              [&](size_t i) { linked[i] = links.contains(returned_targets[i]->id()) ? 1 : 0; });
  targets.clear();
  targets.reserve(static_cast<size_t>(std::ranges::count(linked, 1)));
  // Filtering afterwards on one thread keeps the targets in returned order.
  for (size_t i = 0; i < returned_targets.size(); ++i)
    if (linked[i]) targets.push_back(returned_targets[i]);
}

std::string ReviewerCLIResult::Href(const proto::Review& review,
                                    const std::array<std::string, 3>& ids) const {
  // Looks up by the third id and the review's invariant; a missing entry gives an empty string.
  auto it = hrefs.find(LinkKey(ids[2], review.invariant()));
  return it == hrefs.end() ? "" : it->second;
}

std::optional<uint64_t> ReviewerCLIResult::Source(uint64_t target_id) const {
  auto it = links.find(target_id);
  // A target no action named has no source.
  if (it == links.end()) return std::nullopt;
  return it->second;
}

namespace {

void LogProcessing(size_t reviews, const std::vector<std::string>& rules) {
  GlobalLogger().Infof("Processing %v reviews with %v rules", reviews, rules.size());
  LogRules(rules);
}

void LogWriting(const proto::ReviewModificationJournal& journal, const std::string& out) {
  // An empty output path is logged as writing to stdout.
  if (out.empty()) {
    GlobalLogger().Infof("Performed %v updates. Writing result to stdout", journal.actions_size());
  } else {
    GlobalLogger().Infof("Performed %v updates. Writing result to %v", journal.actions_size(), out);
  }
}

// The skip options as what the copy leaves out (skip-status: the review data).
engine::CopySkips CopySkipsOf(const ReplicateRequest& request) {
  engine::CopySkips skips;
  if (request.skip_status) skips.Add(engine::CopySkip::kReviewData);
  if (request.skip_comments) skips.Add(engine::CopySkip::kComments);
  return skips;
}

}  // namespace

// Lists the files a request names for checking before the work. Only the journal and report
// entries are marked written and carry their refusals; the result entry comes from ResultRunFile.
std::vector<RunFile> RunFiles(const ReplicateRequest& r) {
  std::vector<RunFile> files = {
      {.role = "rule file", .path = r.rule_file},
      {.role = "source file", .path = r.source_file},
      {.role = "target file", .path = r.target_file},
      ResultRunFile(r.out),
      {.role = "journal", .path = r.journal, .written = true, .refusal = CannotWriteJournal},
  };
  // Without a result file there is no report to place (the run ends when it
  // comes to write it).
  if (r.generate_html && !r.out.empty()) {
    // The report path derives from the result path, and the lambda captures it by value, so the
    // refusal names the same file later.
    const std::string report = ReportFileName(r.out);
    files.push_back(
        {.role = "HTML report",
         .path = report,
         .written = true,
         .refusal = [report](const Error& e) { return CannotCreateReport(report, e); }});
  }
  return files;
}

Result<void> Reviewer::Replicate(const Context& ctx, const ReplicateRequest& request) {
  // Either side of the markup pair may be absent.
  auto [sources, targets] = RV_TRY(GetMarkupPair(
      ctx, request.autofix_mode, {request.project, request.branch, request.source_file},
      {request.target_project, request.target_branch, request.target_file}));
  // Snapshot information is fetched with the target side present, unlike in Modify.
  SnapshotStep snapshots = RV_TRY(FetchSnapshotInfo(ctx, request, TargetSide::kPresent));
  // A missing source list becomes empty, and the run goes on with zero reviews.
  const engine::ReviewList loaded = sources ? std::move(*sources) : engine::ReviewList{};
  LogProcessing(loaded.size(), request.rules);

  // With process_all and no targets, the loaded sources also serve as targets; since loaded is
  // const, this is a copy.
  if (request.process_all && !targets) targets = loaded;
  ReviewerCLIResult result;
  std::optional<engine::ReviewList> returned;
  {
    // The task lives in this block, so its destructor joins the thread on every way out, including
    // the failure return below.
    ProgressTask progress(engine::PercentTimes100First, {.drop = request.no_progress});
    engine::Modifier modifier(engine::ModifierOptions{
        .rules = request.rules,
        .sources = loaded,
        .targets = std::move(targets),
        .verbose = request.verbose,
        .matcher = {.progress = progress.HandOver(), .percent = progress.Percent()},
        .journal = &result.journal,
        // Without a journal file the actions are only counted and linked.
        .journal_detail =
            request.journal.empty() ? engine::JournalDetail::kLinks : engine::JournalDetail::kFull,
        .snapshots = snapshot_info_,
        .source_filter = snapshots.source_filter,
        .target_filter = snapshots.target_filter,
        .skips = CopySkipsOf(request),
    });
    // Returning here skips Finish; the destructor then ends the task without the end message.
    if (auto run = modifier.Replicate(ctx, &returned); !run) {
      return Fail(Errorf("failed to replicate reviews: %w", run.error()));
    }
    // Finish comes after the engine's work, so the end message precedes the update count logged
    // below.
    progress.Finish();
    // Its lists of the records go with the records, at the end of the process.
    ReleaseAtExit(std::move(modifier));
  }
  // Links exist only once the engine has filled the journal, and Minimize reads them.
  result.LinkFromJournal();
  result.hrefs = RV_TRY(GetHrefs(ctx, &snapshots.listing));
  const engine::ReviewList none;
  // An absent returned list is minimized as empty, leaving no targets.
  result.Minimize(loaded, returned ? *returned : none);
  // Replicate's report is the two-list page, also when nothing changed.
  if (request.generate_html) {
    RV_TRY(GenerateHTML(ctx, request.out, result, ReportPage::kSourceAndTarget, snapshot_info_));
  }
  // The report is generated first, so a failed report stops the run before the journal is written.
  if (!request.journal.empty()) RV_TRY(WriteJournal(ctx, result.journal, request.journal));
  LogWriting(result.journal, request.out);
  // The outcome is held so the journal goes to ReleaseAtExit whether or not the write failed.
  Result<void> written = WriteResult(ctx, result.targets, request.out);
  ReleaseAtExit(std::move(result.journal));
  return written;
}

Result<void> Reviewer::Modify(const Context& ctx, const ReplicateRequest& request) {
  std::optional<engine::ReviewList> loaded = RV_TRY(
      GetMarkup(ctx, request.autofix_mode, request.project, request.branch, request.source_file));
  SnapshotStep snapshots = RV_TRY(FetchSnapshotInfo(ctx, request, TargetSide::kAbsent));
  // A missing source list logs zero reviews, and the modifier gets an empty list through value_or.
  LogProcessing(loaded ? loaded->size() : 0, request.rules);

  proto::ReviewModificationJournal journal;
  engine::ReviewList changed_list;
  {
    ProgressTask progress(engine::PercentTimes100First, {.drop = request.no_progress});
    engine::Modifier modifier(engine::ModifierOptions{
        .rules = request.rules,
        .sources = loaded.value_or(engine::ReviewList{}),
        .verbose = request.verbose,
        .matcher = {.progress = progress.HandOver(), .percent = progress.Percent()},
        .journal = &journal,
        .snapshots = snapshot_info_,
        .source_filter = snapshots.source_filter,
    });
    // There is no target side here, so the modifier changes the sources themselves.
    if (auto run = modifier.Modify(ctx); !run) {
      return Fail(Errorf("failed to modify reviews: %w", run.error()));
    }
    progress.Finish();
    if (!request.journal.empty()) RV_TRY(WriteJournal(ctx, journal, request.journal));
    std::unordered_set<uint64_t> changed;
    // A review counts as changed when some action names its id as source.
    for (const auto& action : journal.actions()) changed.insert(action.source_id());
    // Read before the modifier leaves scope at the block's end; the list follows the modifier's
    // order, and records sharing a changed id are all kept.
    for (const auto& r : modifier.Sources()) {
      if (changed.contains(r->id())) changed_list.push_back(r);
    }
  }
  if (request.generate_html) {
    // The changed reviews are the page's one list; nothing was copied, so
    // the result has no links, only the server's.
    ReviewerCLIResult result{.sources = changed_list};
    result.hrefs = RV_TRY(GetHrefs(ctx, &snapshots.listing));
    RV_TRY(GenerateHTML(ctx, request.out, result, ReportPage::kOneList, snapshot_info_));
  }
  LogWriting(journal, request.out);
  // Only the changed reviews are written as the result, with or without a report.
  Result<void> written = WriteResult(ctx, changed_list, request.out);
  ReleaseAtExit(std::move(journal));
  return written;
}

}  // namespace rv::client
