// The statement texts the migration must send, copied here byte for byte
// so that a change to the ones in save_run.cc, restore_run.cc and
// marks_database.cc fails the tests (the fake executor answers only the
// exact texts).
#pragma once

#include <string_view>

namespace rv::migrate::testing {

// Each occurrence paired with its group's active review, found by invariant and snapshot
// container, in the ten columns shown. Reviews whose status is 'Unspecified' are left out. Rows
// come by snapshot id, with the newest review first. An occurrence with no such review yields no
// row, because the where clause tests group_review columns, which the left join leaves NULL.
inline constexpr std::string_view kSaveReviewsQuery =
    "\n"
    "\t\tselect marker_occurrences.id, "
    "\n\t\t\t\tgroup_review.id,\n\t\t\t\tgroup_review.created_from,\n\t\t\t\tgroup_review.status, "
    "group_review.severity, group_review.action, group_review.create_ts, group_review.created_by, "
    "group_review.cr_by_id, group_review.container\t\t\t\t\n                from "
    "marker_occurrences\n                left join snapshots on snapshots.id = "
    "marker_occurrences.snapshot_id\n                left join group_review on "
    "group_review.group_ref = marker_occurrences.invariant and snapshots.container::text = "
    "group_review.container::text\t\t\t\t\n                where group_review.is_active is TRUE  "
    "and group_review.status <> 'Unspecified'\n\t\t\t\torder by snapshots.id, "
    "group_review.create_ts DESC";

// Every comment, with no filter, in seven columns.
inline constexpr std::string_view kSaveCommentsQuery =
    "select id, comment, ref, create_ts, update_ts, created_by, cr_by_id from comments";

// One row per invariant and container. It holds the ids of the comments on the group's
// occurrences, or NULL if there are none, and the ids of the occurrences. The join repeats an
// occurrence once per comment on it: an occurrence with two comments appears twice in the second
// array.
inline constexpr std::string_view kSaveRelationsQuery =
    "select \n\t\tarray_agg(comments.id) FILTER (WHERE comments.id IS NOT NULL), "
    "\n\t\tarray_agg(marker_occurrences.id)\t\t\n\t\tfrom marker_occurrences \n\t\tleft join "
    "comments on comments.ref = marker_occurrences.id \n\t\tleft join snapshots on snapshots.id = "
    "marker_occurrences.snapshot_id \t\t\n\t\tgroup by (marker_occurrences.invariant, "
    "snapshots.container)\n\t";

// Occurrences whose invariant has no active review in their snapshot's container. The container is
// compared as a uuid.
inline constexpr std::string_view kRestoreReviewsQuery =
    "\n"
    "\t\tselect  marker_occurrences.id, "
    "\n\t\t\t\tmarker_occurrences.invariant,\n\t\t\t\tsnapshots.container\n                from "
    "marker_occurrences\n                left join snapshots on snapshots.id = "
    "marker_occurrences.snapshot_id\n                where not exists (select 1 from group_review "
    "where \n\t\t\t\tgroup_review.is_active is true and\n\t\t\t\tgroup_review.group_ref = "
    "marker_occurrences.invariant and\n\t\t\t\tgroup_review.container::uuid = snapshots.container)";

// Nine parameters, in the order of the column list; is_active is always TRUE.
inline constexpr std::string_view kInsertReviewStatement =
    "INSERT INTO group_review (group_ref, container, created_from, status, severity, action, "
    "created_by, create_ts, cr_by_id, is_active)\n\t\t\t\t\tVALUES \t\t\t\t\t\t\t\t  "
    "(\t$1,\t\t\t$2,\t\t\t$3,\t\t\t$4,\t\t$5,\t\t\t$6,\t\t\t$7,\t\t  $8,\t$9,\t\t\tTRUE)";

// Differs from kSaveRelationsQuery only by casting comments.id to text, so the fake executor tells
// the save's query from the restore's.
inline constexpr std::string_view kRestoreRelationsQuery =
    "select \n\t\tarray_agg(comments.id::text) FILTER (where comments.id::text is not "
    "null),\n\t\tarray_agg(marker_occurrences.id)\n\t\tfrom marker_occurrences \n\t\tleft join "
    "comments on comments.ref = marker_occurrences.id \n\t\tleft join snapshots on snapshots.id = "
    "marker_occurrences.snapshot_id \t\t\n\t\tgroup by (marker_occurrences.invariant, "
    "snapshots.container)\n\t";

// A comment whose id already exists is skipped without an error.
inline constexpr std::string_view kInsertCommentStatement =
    "insert into comments (id, ref, comment, create_ts, created_by, cr_by_id) "
    "\n\t\t\t\t\tVALUES\t\t\t\t\t\t\t  ($1, $2,  $3, \t\t$4,\t\t$5,\t\t\t $6) on conflict(id) do "
    "nothing";

inline constexpr std::string_view kPresentCommentsQuery =
    "select id, created_by, create_ts, comment from comments";

// Transaction-scoped advisory lock on key $1, released at commit or rollback.
inline constexpr std::string_view kRestoreLockStatement = "select pg_advisory_xact_lock($1)";

// This mode conflicts with itself and with the row-exclusive lock taken by inserts and updates, so
// other writers of group_review wait until the transaction ends.
inline constexpr std::string_view kLockReviewsStatement =
    "lock table group_review in share row exclusive mode";

// $1 and $2 are unnested pairwise: ['a','b'] and ['c1','c2'] give (a,c1) and (b,c2). Only the
// pairs that now have an active review come back.
inline constexpr std::string_view kReviewedSinceQuery =
    "select g.group_ref, g.container from unnest($1::text[], $2::text[]) as g(group_ref, "
    "container) where exists (select 1 from group_review where group_review.is_active is true "
    "and group_review.group_ref = g.group_ref and group_review.container::uuid = "
    "g.container::uuid)";

// The current database's name and oid, and whether this session may execute pg_control_system().
inline constexpr std::string_view kDatabaseQuery =
    "select d.datname, d.oid, has_function_privilege('pg_catalog.pg_control_system()', "
    "'execute') from pg_database d where d.datname = current_database()";

inline constexpr std::string_view kSystemIdentifierQuery =
    "select system_identifier from pg_control_system()";

}  // namespace rv::migrate::testing
