// Operations on FetchContext, the project, branch, snapshot and marker
// context of a request. An absent context is a null pointer. The operations
// live in namespace fetch_context so that their names (IsEmpty, Info) stay
// free for other records.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "formats/rest/review_model.h"

namespace rv::formats {

// The levels of a context, in the order MatchID tests them.
enum class ContextLevel { kProject = 0, kBranch = 1, kSnapshot = 2, kMarker = 3, kNone = 4 };

// Request-context keys of the ids AsContext stores (values: std::string).
inline constexpr KeyType kProjectIDKey = 3211;
inline constexpr KeyType kBranchIDKey = 3212;
inline constexpr KeyType kSnapshotIDKey = 3213;

namespace fetch_context {

// Makes every absent id and name of the context present and empty, and
// returns it. For a null context: a shared, read-only record whose seven
// texts are present and empty.
const FetchContext& FillEmpty(FetchContext* context);

// A copy holding the ids and names of the level and the levels above it,
// plus created_by and create_ts; an empty record for a null context.
FetchContext ProjectView(const FetchContext* context);
FetchContext BranchView(const FetchContext* context);
FetchContext SnapshotView(const FetchContext* context);

// The first level, from project to marker, whose id equals id; kNone when
// none does or the context is null.
ContextLevel MatchID(const FetchContext* context, std::string_view id);

// Reads the query of a URL ("...?project_id=p&branch_name=b#frag", or the
// query text alone when it starts with "?") and, for each of the keys
// "project_name", "branch_name", "snapshot_name", "project_id", "branch_id",
// "snapshot_id" and "marker_id" whose first value is not empty, sets the
// matching field. Keys and values are percent-decoded, "+" as a blank;
// a pair that does not decode is skipped.
void FromQuery(FetchContext* context, std::string_view url);

// True when no id (project, branch, snapshot, marker) is present; names do
// not count. True for a null context.
bool IsEmpty(const FetchContext* context);
// True for a null context and when IsEmpty.
bool IsZero(const FetchContext* context);

// The project, branch, snapshot and marker ids joined by "-", an absent id
// written as "-".
std::string AsKey(const FetchContext& context);

// A child of ctx carrying each present id of project, branch and snapshot
// under kProjectIDKey, kBranchIDKey and kSnapshotIDKey; ctx itself for a
// null context.
Context AsContext(const FetchContext* context, const Context& ctx);

// For each level from project up to the given one (at most snapshot):
// "project : {", " branch : {" or " snapshot : {", then "name = " and the
// name when present, ", id = " and the id when present, then "}". Empty
// for a null context or a level below project.
std::string DescribeContext(const FetchContext* context, ContextLevel level);

// "projectID = '<id>', branchID = '...', snapshotID = '...', project =
// '<name>', branch = '...', snapshot = '...'" with nothing between the
// quotes for an absent value; "<unresolved>" for a null context.
std::string Info(const FetchContext* context);

// Calls visit(level, id, name) for project, branch and snapshot, in that
// order, when both the id and the name of the level are present.
void VisitPairs(
    const FetchContext& context,
    const std::function<void(ContextLevel, const std::string& id, const std::string& name)>& visit);

}  // namespace fetch_context
}  // namespace rv::formats
