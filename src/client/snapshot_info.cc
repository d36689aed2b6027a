// Snapshot information of a run: the listing of the selected snapshots with
// the invariants of their warnings, the snapshot filters built from it, the
// warning links, and the invariants command body.
#include "client/snapshot_info.h"

#include <xxhash.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/logger.h"
#include "base/output_file.h"
#include "base/parallel.h"
#include "client/expand_url.h"
#include "client/output_refusals.h"
#include "client/requests.h"
#include "client/reviewer.h"
#include "formats/exchange_files.h"
#include "formats/rest/links.h"
#include "formats/rest/projects.h"
#include "net/escape.h"

namespace rv::client {
namespace {

constexpr std::string_view kMarkersPath =
    "/api/projects/{{.project_id}}/branch/{{.branch_id}}/snapshots/{{.snapshot_id}}/markers";

// The one member of a markers reply entry the listing needs; reading only it
// keeps the other, larger members of a warning out of the way.
struct MarkerInvariant {
  std::string invariant;
};
void ReadFields(formats::FieldReader& r, MarkerInvariant* v) { r.Get("invariant", &v->invariant); }

// One selected snapshot whose markers are to be fetched.
struct MarkersTask {
  std::string snapshot_id;
  std::string path;
  std::vector<MarkerInvariant> markers;  // filled by the task
};

// Fetches the markers of every task with at most ProcessorCount() requests
// at once. Returns after every worker has finished. A failed request is
// fatal: the first one is the result, and the requests still to come or in
// flight are cancelled, so an answer is complete when this succeeds.
Result<void> FetchMarkers(const Context& ctx, const CLIBase& base,
                          std::vector<MarkersTask>& tasks) {
  const Context fetching = ctx.WithCancel();
  std::mutex mu;
  std::optional<Error> first_failure;
  ParallelFor(tasks.size(), static_cast<size_t>(ProcessorCount()), 1, [&](size_t i) {
    MarkersTask& task = tasks[i];
    if (Result<void> got = base.GET(fetching, task.path, nullptr, EnvelopeInto(&task.markers));
        !got) {
      std::lock_guard lock(mu);
      if (first_failure) return;
      first_failure = FatalErrorf("Failed to process request %v", got.error());
      fetching.Cancel();
    }
  });
  if (first_failure) return Fail(*std::move(first_failure));
  return {};
}

const formats::NamedEntity* FindEntity(
    const std::map<std::string, std::optional<formats::NamedEntity>>& entities,
    const std::string& id) {
  auto it = entities.find(id);
  return it == entities.end() || !it->second ? nullptr : &*it->second;
}

const std::string* FindContainer(const std::map<std::string, std::string>& container,
                                 const std::string& id) {
  auto it = container.find(id);
  return it == container.end() ? nullptr : &it->second;
}

// Whether two texts are equal under the same simple case folding that names
// of projects and branches are compared with. An empty option names nothing.
bool SnapshotOptionNames(std::string_view option, const std::string& text) {
  if (option.empty()) return false;
  const formats::NamedEntity as_name{.id = text, .name = text};
  return formats::MatchNameOrID(&as_name, option, formats::NameMatch::kFoldCase);
}

// The invariants held by at least one snapshot of the selection.
std::unordered_set<std::string> SelectedInvariants(
    const engine::SnapshotList& listing, const std::unordered_set<std::string>& selection) {
  std::unordered_set<std::string> invariants;
  for (const auto& [snapshot_id, list] : listing.invariants()) {
    if (!selection.contains(snapshot_id)) continue;
    invariants.insert(list.invariants().begin(), list.invariants().end());
  }
  return invariants;
}

// A filter passing the reviews whose invariant a selected snapshot holds.
std::shared_ptr<const engine::ModifierFilter> SelectionFilter(
    std::unordered_set<std::string> invariants) {
  return engine::FilterFunc(
      [invariants = std::move(invariants)](const Context&, const proto::Review& review) {
        return invariants.contains(review.invariant());
      });
}

}  // namespace

uint64_t LinkKey(std::string_view snapshot_id, std::string_view invariant) {
  thread_local std::string bytes;
  bytes.assign(snapshot_id).append(invariant);
  return XXH64(bytes.data(), bytes.size(), 0);
}

Result<engine::SnapshotList> Reviewer::GetInvariantsBySnapshots(
    const Context& ctx, const std::vector<ProjectBranch>& pairs,
    const SnapshotSelector& selector) const {
  engine::SnapshotList listing;
  if (!Connected()) return listing;

  formats::FullProjects full;
  if (Result<void> got = Base().GET(ctx, "/api/fullprojects", nullptr, EnvelopeInto(&full)); !got) {
    return Fail(Errorf("cannot get projects %w", got.error()));
  }

  listing.mutable_snapshots()->Reserve(100);
  std::vector<MarkersTask> tasks;
  // The reply's map is walked in key order, so the listing's order is the
  // same from run to run. The key is the snapshot's id; keying by it keeps
  // one invariant list per listed snapshot.
  for (const auto& [snapshot_id, snapshot] : full.snapshots) {
    if (selector && !selector(snapshot_id, snapshot.name, snapshot.build_object, snapshot.time)) {
      continue;
    }
    const std::string* branch_id = FindContainer(full.container, snapshot_id);
    if (branch_id == nullptr) continue;
    const std::string* project_id = FindContainer(full.container, *branch_id);
    if (project_id == nullptr) continue;
    const formats::NamedEntity* branch = FindEntity(full.branches, *branch_id);
    const formats::NamedEntity* project = FindEntity(full.projects, *project_id);
    const bool wanted = std::ranges::any_of(pairs, [&](const ProjectBranch& pair) {
      return formats::MatchNameOrID(branch, pair.second, formats::NameMatch::kFoldCase) &&
             formats::MatchNameOrID(project, pair.first, formats::NameMatch::kFoldCase);
    });
    if (!wanted) continue;

    // Ids go into the path as escaped segments, so no id can change what is asked.
    const std::map<std::string, std::string> ids{
        {"project_id", net::EscapeSegment(*project_id)},
        {"branch_id", net::EscapeSegment(*branch_id)},
        {"snapshot_id", net::EscapeSegment(snapshot_id)},
    };
    std::string path = RV_TRY(ExpandURL(kMarkersPath, ids));

    auto* entry = listing.add_snapshots();
    entry->mutable_project()->set_id(project->id);
    entry->mutable_project()->set_name(project->name);
    entry->mutable_branch()->set_id(branch->id);
    entry->mutable_branch()->set_name(branch->name);
    entry->set_id(snapshot_id);
    entry->set_name(snapshot.name);
    (*listing.mutable_invariants())[snapshot_id];
    tasks.push_back({snapshot_id, std::move(path), {}});
  }

  // Each task wrote only its own record; the lists are filled after the join.
  RV_TRY(FetchMarkers(ctx, Base(), tasks));
  for (MarkersTask& task : tasks) {
    auto& list = (*listing.mutable_invariants())[task.snapshot_id];
    for (MarkerInvariant& marker : task.markers) list.add_invariants(std::move(marker.invariant));
  }
  return listing;
}

Result<SnapshotStep> Reviewer::FetchSnapshotInfo(const Context& ctx,
                                                 const ReplicateRequest& request,
                                                 TargetSide target_side) {
  GlobalLogger().Info("Requesting snapshot information from server");

  const std::string& source_option = request.snapshot_filter[0];
  const std::string& target_option = request.snapshot_filter[1];
  const bool by_snapshot = !source_option.empty() || !target_option.empty();
  // Filled while the server's snapshots are walked, before the branch tests:
  // a snapshot of another branch may enter a selection without being listed.
  std::unordered_set<std::string> source_selection;
  std::unordered_set<std::string> target_selection;
  SnapshotSelector selector;
  if (by_snapshot) {
    selector = [&](const std::string& id, const std::string& name,
                   const std::optional<std::string>&, const std::optional<Time>&) {
      const bool source =
          SnapshotOptionNames(source_option, name) || SnapshotOptionNames(source_option, id);
      const bool target =
          SnapshotOptionNames(target_option, name) || SnapshotOptionNames(target_option, id);
      if (source) source_selection.insert(id);
      if (target) target_selection.insert(id);
      return source || target;
    };
  }

  const std::vector<ProjectBranch> pairs{{request.project, request.branch},
                                         {request.target_project, request.target_branch}};
  Result<engine::SnapshotList> listing = GetInvariantsBySnapshots(ctx, pairs, selector);
  if (!listing) {
    // A failure that is fatal already (a markers request) keeps its own message.
    if (listing.error().Is(ErrorKind::kFatal)) return Fail(listing.error());
    return Fail(FatalErrorf("Cannot get snapshot information: %v", listing.error()));
  }

  snapshot_info_ = engine::SnapshotInfoFromList(*listing);
  if (!by_snapshot) return SnapshotStep{std::move(*listing), nullptr, nullptr};

  if (source_selection.empty()) return Fail(FatalErrorf("Source snapshot is not found or empty"));
  if (target_side == TargetSide::kPresent && target_selection.empty()) {
    return Fail(FatalErrorf("Target snapshot is not found or empty"));
  }

  GlobalLogger().Info("Creating snapshot filters");
  auto source_filter = SelectionFilter(SelectedInvariants(*listing, source_selection));
  auto target_filter = SelectionFilter(SelectedInvariants(*listing, target_selection));
  return SnapshotStep{std::move(*listing), std::move(source_filter), std::move(target_filter)};
}

Result<LinkMap> Reviewer::GetHrefs(const Context& ctx, const engine::SnapshotList* listing) const {
  LinkMap links;
  // An offline Reviewer lists no snapshots; a listing from elsewhere cannot
  // be asked about without a server either.
  if (listing == nullptr || !Connected()) return links;
  const std::string url = ServerUrlText();
  for (const auto& snapshot : listing->snapshots()) {
    auto it = listing->invariants().find(snapshot.id());
    if (it == listing->invariants().end()) continue;
    const formats::GenerateLinksRequest request{
        .invariants = {it->second.invariants().begin(), it->second.invariants().end()},
        .project_id = snapshot.project().id(),
        .branch_id = snapshot.branch().id(),
        .snapshot_id = snapshot.id(),
        .public_url = url,
    };
    formats::GenerateLinksResponse reply;
    Result<void> sent = [&]() -> Result<void> {
      std::string body = RV_TRY(JsonBody(request));
      return Base().POST(ctx, "/api/generatelink", std::move(body), JsonInto(&reply));
    }();
    if (!sent) return Fail(FatalErrorf("Cannot generate hrefs: %v", sent.error()));
    for (const auto& [invariant, link] : reply.links) {
      links.insert_or_assign(LinkKey(snapshot.id(), invariant), link);
    }
  }
  return links;
}

Result<void> Reviewer::Invariants(const Context& ctx, const ProjectBranch& pair,
                                  const std::string& out) const {
  const engine::SnapshotList listing = RV_TRY(GetInvariantsBySnapshots(ctx, {pair}, nullptr));

  Result<OutputFile> opened = OutputFile::Open(
      ctx, out, 0666, [&](const Error& e) { return CannotCreateInvariants(out, e); });
  if (!opened) return Fail(opened.error());
  // A listing that does not reach the disk whole is a failure, and is not
  // put in place.
  Result<std::string> text = formats::SnapshotListingJson(listing);
  if (!text) return opened->Finish(Fail(text.error()));
  return opened->Finish(opened->Writer().Write(*text));
}

}  // namespace rv::client
