// The to-match body: the actions of a replicate journal turned into marker
// match operations of one branch, sent to the server in one request.
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/logger.h"
#include "client/requests.h"
#include "client/reviewer.h"
#include "formats/proto_json.h"
#include "formats/rest/envelope.h"
#include "formats/rest/match_request.h"
#include "formats/rest/projects.h"
#include "net/escape.h"

namespace rv::client {
namespace {

using Journal = proto::ReviewModificationJournal;
using JournalSnapshot = Journal::Snapshot;

// The two members of a markers reply entry a match needs.
struct ShortMarkerInfo {
  std::string id;
  std::string invariant;
};
void ReadFields(formats::FieldReader& r, ShortMarkerInfo* v) {
  r.Get("id", &v->id);
  r.Get("invariant", &v->invariant);
}

// Whether a journal container (project or branch) is the one the user named:
// its id exactly, or its name up to letter case.
bool Belongs(const proto::ReviewExportMeta::Container& c, const std::string& option) {
  const formats::NamedEntity entity{.id = c.id(), .name = c.name()};
  return formats::MatchNameOrID(&entity, option, formats::NameMatch::kFoldCase);
}

// Marker ids by invariant.
using MarkerIds = std::map<std::string, std::string>;

// The state of one run: the target branch, what was fetched, what was used.
class MatchBuilder {
 public:
  MatchBuilder(const Context& ctx, const CLIBase& base, const ReviewerBaseRequest& request)
      : ctx_(ctx), base_(base), project_(request.target_project), branch_(request.target_branch) {}

  Result<formats::MatchHTTPRequest> Build(const Journal& journal) {
    const TrovirLogger& log = GlobalLogger();
    formats::MatchHTTPRequest out;
    // Present from the start: a run with nothing to match sends an empty list.
    out.entries.emplace();
    for (int i = 0; i < journal.actions_size(); ++i) {
      const Journal::Action& action = journal.actions(i);
      const std::string& source_inv = action.source_invariant();
      const std::string& target_inv = action.target_invariant();
      if (source_inv.empty() || !action.has_target_invariant() || target_inv.empty()) {
        log.Warnf("Skip invalid action at index %v, no source/target invariant", i);
        continue;
      }
      auto sources = journal.affected_source_snapshots().find(source_inv);
      auto targets = journal.affected_target_snapshots().find(target_inv);
      if (sources == journal.affected_source_snapshots().end() ||
          targets == journal.affected_target_snapshots().end()) {
        log.Warnf("No snapshot information for action at index %v", i);
        continue;
      }
      const JournalSnapshot* s = nullptr;
      const JournalSnapshot* t = nullptr;
      for (const JournalSnapshot& candidate : sources->second.snapshots()) {
        if (!InTargetBranch(candidate)) continue;
        t = PickTarget(targets->second, candidate);
        if (t != nullptr) {
          s = &candidate;
          break;
        }
      }
      if (s == nullptr) {
        log.Warnf("Cannot find snapshots for replicate action %v => %v", source_inv, target_inv);
        continue;
      }
      const MarkerIds* s_markers = RV_TRY(MarkersOf(*s));
      const MarkerIds* t_markers = RV_TRY(MarkersOf(*t));
      auto m1 = s_markers->find(source_inv);
      auto m2 = t_markers->find(target_inv);
      if (m1 == s_markers->end() || m2 == t_markers->end()) continue;
      if (used_.contains(m1->second)) {
        log.Infof("Marker %v already processed", m1->second);
        continue;
      }
      if (used_.contains(m2->second)) {
        log.Infof("Marker %v already processed", m2->second);
        continue;
      }
      used_.insert(m1->second);
      used_.insert(m2->second);
      out.entries->push_back(
          {.container = s->branch().id(), .mid1 = m1->second, .mid2 = m2->second});
    }
    return out;
  }

 private:
  // A snapshot without its project or branch is named in a warning and
  // never belongs.
  bool InTargetBranch(const JournalSnapshot& snap) const {
    if (!snap.has_project() || !snap.has_branch()) {
      GlobalLogger().Warnf("No project/branch information for snapshot %v %v", snap.id(),
                           snap.name());
      return false;
    }
    return Belongs(snap.project(), project_) && Belongs(snap.branch(), branch_);
  }

  // The first snapshot of the list in the target branch other than source.
  const JournalSnapshot* PickTarget(const Journal::SnapshotList& list,
                                    const JournalSnapshot& source) const {
    for (const JournalSnapshot& t : list.snapshots()) {
      if (InTargetBranch(t) && t.id() != source.id()) return &t;
    }
    return nullptr;
  }

  // The snapshot's markers by invariant (the last of a repeated invariant
  // wins), fetched once per snapshot id. The ids come from a file, so each
  // is escaped: none can reach another path than its own segment.
  Result<const MarkerIds*> MarkersOf(const JournalSnapshot& snap) {
    if (auto it = cache_.find(snap.id()); it != cache_.end()) return &it->second;
    const std::string path = Format(
        "/api/projects/%v/branch/%v/snapshots/%v/markers", net::EscapeSegment(snap.project().id()),
        net::EscapeSegment(snap.branch().id()), net::EscapeSegment(snap.id()));
    std::vector<ShortMarkerInfo> markers;
    if (auto got = base_.GET(ctx_, path, nullptr, EnvelopeInto(&markers)); !got) {
      return Fail(FatalErrorf("Cannot get markers from %v, err: %v", path, got.error()));
    }
    MarkerIds& by_invariant = cache_[snap.id()];
    for (ShortMarkerInfo& m : markers) by_invariant[m.invariant] = std::move(m.id);
    return &by_invariant;
  }

  const Context& ctx_;
  const CLIBase& base_;
  const std::string& project_;
  const std::string& branch_;
  std::map<std::string, MarkerIds> cache_;  // by snapshot id
  std::unordered_set<std::string> used_;
};

}  // namespace

Result<void> Reviewer::ApplyMatch(const Context& ctx, const ReviewerBaseRequest& request) const {
  // Nothing of the journal can be used without the server: say so before
  // the file is looked at.
  RV_TRY(RequireConnection());
  Result<std::string> text = [&]() -> Result<std::string> {
    auto in = RV_TRY(OpenFileReader(request.journal));
    return ReadAll(*in);
  }();
  if (!text) return Fail(FatalErrorf("Cannot open review modification journal: %v", text.error()));
  Journal journal;
  if (auto decoded = formats::MessageFromOutsideJson(*text, &journal); !decoded) {
    return Fail(FatalErrorf("Cannot decode review modification journal: %v", decoded.error()));
  }
  MatchBuilder builder(ctx, *base_, request);
  const formats::MatchHTTPRequest match = RV_TRY(builder.Build(journal));
  std::string body = RV_TRY(JsonBody(match));
  formats::QueryResult reply;
  if (auto sent = base_->Execute(ctx, "POST", "/api/matching/match", nullptr, std::move(body),
                                 JsonInto(&reply));
      !sent) {
    return Fail(FatalErrorf("Failed to perform match operation: %v", sent.error()));
  }
  GlobalLogger().Infof("Applied %v match operations", match.entries->size());
  return {};
}

}  // namespace rv::client
