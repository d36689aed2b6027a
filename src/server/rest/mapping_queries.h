// The server's named SQL statements over project groups, the container tree
// and per-branch statistics. Each function builds the whole statement text;
// every value is written into it as an escaped SQL literal, so a value can
// never change the statement's structure. The texts assume
// standard_conforming_strings (on by default), under which a backslash in a
// literal is an ordinary character.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace rv::formats {

// A text as a SQL literal: between single quotes, each quote doubled. Fails
// for a text holding a NUL byte, which no SQL text can carry.
Result<std::string> SqlQuote(std::string_view text);
// "ARRAY[<literal>, ...]::text[]"; an empty list gives the empty array.
Result<std::string> SqlTextArray(std::span<const std::string> texts);
// "'<RFC 3339 text>'::timestamptz".
Result<std::string> SqlTime(const Time& time);

// Which project groups QueryProjectGroups selects. Each present condition
// narrows the result; a present empty list selects nothing.
struct ProjectGroupsFilter {
  std::optional<std::string> name_contains;  // in any letter case
  std::optional<std::vector<std::string>> ids;
  std::optional<std::vector<std::string>> names;
};

// Project groups not deleted, ordered by name: id, name, description,
// created_by, cr_by_id, create_ts, updated_by, upd_by_id, update_ts.
Result<std::string> QueryProjectGroups(const ProjectGroupsFilter& filter);

// The project links of groups not deleted, each with its project's id, name
// and review-with-comment flag, optionally only for the given group ids:
// id, project_group_id, project_id, created_by, cr_by_id, create_ts,
// project_name, review_with_comment; ordered by group and project name.
Result<std::string> QueryProjectGroupProjects(
    const std::optional<std::vector<std::string>>& group_ids);

// For each given project id, the ids and names of the groups (not deleted)
// it belongs to, ordered by group name: project_id, group_ids, group_names.
Result<std::string> QueryProjectProjectGroups(std::span<const std::string> project_ids);

// The given containers and all their descendants, each once, with the ids
// of its ancestors from the top down: id, name, type, parent, ancestors.
// A cycle in the parent links ends the walk instead of looping.
Result<std::string> ContainerTreeCte(std::span<const std::string> container_ids);

// The snapshots of the given branches with the invariants of their marker
// occurrences, one row per occurrence (a snapshot without occurrences once,
// with a null invariant): branch_id, snapshot_id, snapshot_name,
// import_time (the creation time when the snapshot has no import time),
// invariant.
Result<std::string> BranchMarkerOccurrencesInvariants(std::span<const std::string> branch_ids);

// Time bins: bin n covers [base + n*interval, base + (n+1)*interval).
struct TimeBins {
  Time base;
  int64_t interval_seconds = 0;  // must be positive
};

struct BranchTotalsQuery {
  std::vector<std::string> branch_ids;
  TimeBins bins;
  std::optional<Time> imported_from;  // import time at or after
  std::optional<Time> imported_to;    // import time before
};

// Per branch and time bin of the import time: branch_id, bin, bin_start,
// snapshot_names (in import order), and total, min, max and mean of the
// marker counts of the bin's snapshots.
Result<std::string> BranchInvariantTotalCount(const BranchTotalsQuery& query);

// The invariants of the branches' snapshots joined with their active group
// reviews whose status is set and not "Undecided": branch_id, invariant,
// review_id, status, create_ts.
Result<std::string> BranchInvariantActiveReviews(std::span<const std::string> branch_ids);

// Per branch and time bin of the creation time of those reviews: branch_id,
// bin, bin_start, created (reviews created in the bin) and running_total.
Result<std::string> BranchActivity(std::span<const std::string> branch_ids, const TimeBins& bins);

// Per given branch, the number of those reviews created before start and
// after end: branch_id, before_start, after_end.
Result<std::string> BranchBeforeAfterActivity(std::span<const std::string> branch_ids,
                                              const Time& start, const Time& end);

}  // namespace rv::formats
