/*
 * Builds SQL statement texts for project groups, the container tree and per-branch statistics.
 * Each function returns a Result, so a failure in quoting, time formatting or the interval check
 * stops the whole statement. Caller texts are spliced in as literals from SqlQuote, SqlTextArray
 * or SqlTime. The exception is QueryProjectProjectGroups, which checks each id with SqlQuote and
 * passes it to AsValuesSetWithTypedQuotes. The branch statistics share the
 * branch_snapshot_invariants expression, and ReviewsWith stacks branch_active_reviews on it. The
 * binned statements add BinOf and BinStart, which use the same base literal and interval text.
 * Nothing here keeps state or runs a query.
 */
#include "server/rest/mapping_queries.h"

#include "base/format.h"
#include "formats/markup_vocabulary.h"
#include "server/rest/values_set.h"

namespace rv::formats {
namespace {

// The container types of the containers table.
constexpr int kProjectType = 1;

// The table linking project groups to projects.
constexpr std::string_view kGroupLinks = "project_group_links";

// Puts the separator only between consecutive parts: {"a","b","c"} with ", " gives "a, b, c", a
// single part comes back unchanged and an empty list gives the empty text.
std::string Join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Checks the bin width before BinOf uses it as a divisor, so zero or a negative interval fails
// here instead of in the database; 3600 comes back as the text "3600".
Result<std::string> Interval(const TimeBins& bins) {
  if (bins.interval_seconds <= 0)
    return Fail(Errorf("time bin interval must be positive, got %d", bins.interval_seconds));
  return std::to_string(bins.interval_seconds);
}

// "floor(extract(epoch from (<column> - <base>)) / <seconds>)::bigint".
std::string BinOf(std::string_view column, const std::string& base, const std::string& seconds) {
  // Subtracting the base and taking the epoch gives the signed difference in seconds, and floor
  // rounds down: with an interval of 3600, a time 5400 seconds after base falls in bin 1 and one
  // 10 seconds before base in bin -1.
  return Format("floor(extract(epoch from (%s - %s)) / %s)::bigint", column, base, seconds);
}

// The start of bin "bin".
std::string BinStart(const std::string& base, const std::string& seconds) {
  // Reads the column named bin of the rows it is selected from; both callers provide it by
  // aliasing BinOf's result as bin in an inner select. Bin 1 at interval 3600 starts one hour
  // after base.
  return Format("%s + make_interval(secs => bin * %s) as bin_start", base, seconds);
}

// branch_snapshot_invariants: the snapshots of the branches with the
// invariants of their occurrences.
Result<std::string> SnapshotInvariantsCte(std::span<const std::string> branch_ids) {
  // An empty branch list gives ARRAY[]::text[], for which any() matches no snapshot, so the
  // expression yields no rows.
  const std::string branches = RV_TRY(SqlTextArray(branch_ids));
  // The left join keeps each snapshot without occurrences as a single row with a null invariant,
  // which count(invariant) in BranchInvariantTotalCount turns into zero markers.
  return Format(
      "branch_snapshot_invariants as (\n"
      "  select s.container as branch_id, s.id as snapshot_id, s.name as snapshot_name,\n"
      "         coalesce(s.import_time, s.create_ts) as import_time, mo.invariant\n"
      "  from snapshots s\n"
      "  left join marker_occurrences mo on mo.snapshot_id = s.id\n"
      "  where s.container = any(%s)\n"
      ")",
      branches);
}

// branch_active_reviews, over branch_snapshot_invariants: each active
// review of a branch's invariants whose status is set and not "Undecided".
Result<std::string> ActiveReviewsCte() {
  const std::string undecided = RV_TRY(SqlQuote(kUndecided));
  // The inner select first reduces rows to distinct (branch, invariant) pairs, so an invariant
  // seen in many snapshots meets each review once. Both "is true" and <> reject nulls, so a review
  // with a null flag or a null status is left out. Branch ids are compared as text on both sides.
  return Format(
      "branch_active_reviews as (\n"
      "  select distinct b.branch_id, b.invariant, gr.id as review_id, gr.status, gr.create_ts\n"
      "  from (select distinct branch_id, invariant from branch_snapshot_invariants\n"
      "        where invariant is not null) b\n"
      "  join group_review gr on gr.group_ref = b.invariant\n"
      "                      and gr.container::text = b.branch_id::text\n"
      "  where gr.is_active is true and gr.status <> %s\n"
      ")",
      undecided);
}

// Yields "with <invariants>,\n<reviews>" with no trailing comma. branch_active_reviews reads
// branch_snapshot_invariants, so it must come second, and callers append either ",\n" with more
// expressions or a final select.
Result<std::string> ReviewsWith(std::span<const std::string> branch_ids) {
  const std::string invariants = RV_TRY(SnapshotInvariantsCte(branch_ids));
  const std::string reviews = RV_TRY(ActiveReviewsCte());
  return "with " + invariants + ",\n" + reviews;
}

}  // namespace

// Example: O'Brien becomes 'O''Brien'. Backslashes and all other bytes pass through unchanged.
Result<std::string> SqlQuote(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Fail("sql: a text value holds a NUL byte");
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (const char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Example: {"a", "b'c"} gives ARRAY['a', 'b''c']::text[]. The first text holding a NUL fails the
// whole array. The cast gives the empty list a type, which ARRAY[] alone lacks in PostgreSQL.
Result<std::string> SqlTextArray(std::span<const std::string> texts) {
  std::vector<std::string> literals;
  literals.reserve(texts.size());
  for (const std::string& t : texts) literals.push_back(RV_TRY(SqlQuote(t)));
  return "ARRAY[" + Join(literals, ", ") + "]::text[]";
}

Result<std::string> SqlTime(const Time& time) {
  const std::string text = RV_TRY(FormatRFC3339(time, Fraction::kTrimmed));
  // Quoting and casting make the database compare the value as a timestamp with time zone, not as
  // text.
  return RV_TRY(SqlQuote(text)) + "::timestamptz";
}

Result<std::string> QueryProjectGroups(const ProjectGroupsFilter& filter) {
  // Starting with the deletion test keeps the where clause non-empty, so Join always gets at least
  // one condition.
  std::vector<std::string> conditions = {"not pg.is_deleted"};
  if (filter.name_contains) {
    const std::string text = RV_TRY(SqlQuote(*filter.name_contains));
    // Applying lower to both sides makes the substring test ignore letter case; strpos gives the
    // 1-based position, or 0 when the text is absent.
    conditions.push_back(Format("strpos(lower(pg.name), lower(%s)) > 0", text));
  }
  if (filter.ids) conditions.push_back("pg.id = any(" + RV_TRY(SqlTextArray(*filter.ids)) + ")");
  if (filter.names)
    conditions.push_back("pg.name = any(" + RV_TRY(SqlTextArray(*filter.names)) + ")");
  // Sorting by id after name gives groups with equal names a fixed order.
  return "select pg.id, pg.name, pg.description, pg.created_by, pg.cr_by_id, pg.create_ts,\n"
         "       pg.updated_by, pg.upd_by_id, pg.update_ts\n"
         "from project_groups pg\n"
         "where " +
         Join(conditions, "\n  and ") + "\norder by pg.name, pg.id";
}

Result<std::string> QueryProjectGroupProjects(
    const std::optional<std::vector<std::string>>& group_ids) {
  std::string where;
  // Without group ids there is no where clause, and every link of a non-deleted group is listed.
  // The text ends in a newline so that order by starts its own line.
  if (group_ids)
    where = "where l.project_group_id = any(" + RV_TRY(SqlTextArray(*group_ids)) + ")\n";
  // The inner join on containers of type kProjectType drops links whose project is missing or is
  // not a project. The left join to container_props, with coalesce, reports false when a project
  // has no props row.
  return Format(
      "select l.id, l.project_group_id, c.id as project_id, l.created_by, l.cr_by_id, "
      "l.create_ts,\n"
      "       c.name as project_name, coalesce(cp.review_with_comment, false) as "
      "review_with_comment\n"
      "from %s l\n"
      "join project_groups pg on pg.id = l.project_group_id and not pg.is_deleted\n"
      "join containers c on c.id = l.project_id and c.type = %s\n"
      "left join container_props cp on cp.container_id = c.id\n"
      "%s"
      "order by pg.name, pg.id, c.name, c.id",
      kGroupLinks, std::to_string(kProjectType), where);
}

Result<std::string> QueryProjectProjectGroups(std::span<const std::string> project_ids) {
  std::string projects;
  // VALUES needs at least one row, so an empty list is replaced by a select that has one text
  // column but no rows; the statement then returns no rows.
  if (project_ids.empty()) {
    projects = "select null::text where false";
  } else {
    std::vector<std::vector<ValuesSetItem>> rows;
    rows.reserve(project_ids.size());
    for (const std::string& id : project_ids) {
      RV_TRY(SqlQuote(id));  // refuses NUL bytes
      // Each row is a single item typed text, matching the one column of p(project_id).
      rows.push_back({ValuesSetItem{id, "text"}});
    }
    projects = "values" + AsValuesSetWithTypedQuotes(rows);
  }
  // The left joins keep every given project, even one with no links or only deleted groups. The
  // filter drops the null ids those joins produce. array_agg over no rows is null, and coalesce
  // turns that into an empty text array. Example: a project in groups "b" and "a" gets group_names
  // {a, b}, with group_ids in the same order.
  return Format(
      "with p(project_id) as (%s)\n"
      "select p.project_id,\n"
      "       coalesce(array_agg(pg.id order by pg.name, pg.id) filter (where pg.id is not null),\n"
      "                array[]::text[]) as group_ids,\n"
      "       coalesce(array_agg(pg.name order by pg.name, pg.id) filter (where pg.id is not "
      "null),\n"
      "                array[]::text[]) as group_names\n"
      "from p\n"
      "left join %s l on l.project_id = p.project_id\n"
      "left join project_groups pg on pg.id = l.project_group_id and not pg.is_deleted\n"
      "group by p.project_id\n"
      "order by p.project_id",
      projects, kGroupLinks);
}

Result<std::string> ContainerTreeCte(std::span<const std::string> container_ids) {
  // The same array literal is spliced into both anchors.
  const std::string ids = RV_TRY(SqlTextArray(container_ids));
  // up walks from each given container to its ancestors, with depth 0 being the container itself;
  // path stops the walk when an id repeats. container_tree starts from the given containers,
  // listing their ancestors by descending depth, so a chain R, P, C started at C gives [R, P].
  // Each recursive step adds children, carrying the parent's list plus the parent. A container
  // reached more than once keeps its row with the shortest ancestor list.
  return Format(
      "with recursive up(start_id, id, parent, depth, path) as (\n"
      "  select c.id, c.id, c.parent, 0, array[c.id]\n"
      "  from containers c where c.id = any(%s)\n"
      "  union all\n"
      "  select up.start_id, c.id, c.parent, up.depth + 1, up.path || c.id\n"
      "  from containers c join up on c.id = up.parent\n"
      "  where not c.id = any(up.path)\n"
      "),\n"
      "container_tree(id, name, type, parent, ancestors) as (\n"
      "  select c.id, c.name, c.type, c.parent,\n"
      "         coalesce((select array_agg(u.id order by u.depth desc) from up u\n"
      "                   where u.start_id = c.id and u.depth > 0), array[]::text[])\n"
      "  from containers c where c.id = any(%s)\n"
      "  union all\n"
      "  select c.id, c.name, c.type, c.parent, t.ancestors || t.id\n"
      "  from containers c join container_tree t on c.parent = t.id\n"
      "  where not c.id = any(t.ancestors || t.id)\n"
      ")\n"
      "select distinct on (id) id, name, type, parent, ancestors\n"
      "from container_tree\n"
      "order by id, cardinality(ancestors)",
      ids, ids);
}

Result<std::string> BranchMarkerOccurrencesInvariants(std::span<const std::string> branch_ids) {
  const std::string cte = RV_TRY(SnapshotInvariantsCte(branch_ids));
  // Ordering by import_time before snapshot_id lists each branch's snapshots in import order, with
  // ties broken by id.
  return "with " + cte +
         "\nselect branch_id, snapshot_id, snapshot_name, import_time, invariant\n"
         "from branch_snapshot_invariants\n"
         "order by branch_id, import_time, snapshot_id, invariant";
}

Result<std::string> BranchInvariantTotalCount(const BranchTotalsQuery& query) {
  const std::string cte = RV_TRY(SnapshotInvariantsCte(query.branch_ids));
  const std::string base = RV_TRY(SqlTime(query.bins.base));
  // A non-positive interval fails the call here, and no statement is returned.
  const std::string seconds = RV_TRY(Interval(query.bins));
  std::vector<std::string> bounds;
  if (query.imported_from)
    bounds.push_back("import_time >= " + RV_TRY(SqlTime(*query.imported_from)));
  if (query.imported_to) bounds.push_back("import_time < " + RV_TRY(SqlTime(*query.imported_to)));
  // The import bounds filter rows before grouping, so excluded snapshots count in no bin. The from
  // bound is inclusive and the to bound exclusive; with neither bound the where line is left out.
  const std::string where = bounds.empty() ? "" : "  where " + Join(bounds, " and ") + "\n";
  // count(invariant) skips nulls, so a snapshot without occurrences counts 0 markers and still
  // enters min, max and mean. Example: snapshots of 2 and 4 markers in one bin give total 6, min
  // 2, max 4 and mean 3.
  return Format(
      "with %s,\n"
      "per_snapshot as (\n"
      "  select branch_id, snapshot_id, snapshot_name, import_time, count(invariant) as markers\n"
      "  from branch_snapshot_invariants\n"
      "%s"
      "  group by branch_id, snapshot_id, snapshot_name, import_time\n"
      "),\n"
      "binned as (\n"
      "  select per_snapshot.*, %s as bin from per_snapshot\n"
      ")\n"
      "select branch_id, bin, %s,\n"
      "       array_agg(snapshot_name order by import_time, snapshot_id) as snapshot_names,\n"
      "       sum(markers) as total, min(markers) as min, max(markers) as max,\n"
      "       avg(markers) as mean\n"
      "from binned\n"
      "group by branch_id, bin\n"
      "order by branch_id, bin",
      cte, where, BinOf("import_time", base, seconds), BinStart(base, seconds));
}

Result<std::string> BranchInvariantActiveReviews(std::span<const std::string> branch_ids) {
  const std::string with = RV_TRY(ReviewsWith(branch_ids));
  // Ordered by creation time within each branch, with the review id breaking ties.
  return with +
         "\nselect branch_id, invariant, review_id, status, create_ts\n"
         "from branch_active_reviews\n"
         "order by branch_id, create_ts, review_id";
}

Result<std::string> BranchActivity(std::span<const std::string> branch_ids, const TimeBins& bins) {
  const std::string with = RV_TRY(ReviewsWith(branch_ids));
  const std::string base = RV_TRY(SqlTime(bins.base));
  const std::string seconds = RV_TRY(Interval(bins));
  // group by 1, 2 groups on branch_id and the bin expression, so only bins with at least one
  // review get a row. running_total sums created over the branch's bins so far: bins 0 and 3 with
  // 2 and 1 reviews give running totals 2 and 3.
  return Format(
      "%s,\n"
      "binned as (\n"
      "  select branch_id, %s as bin, count(*) as created\n"
      "  from branch_active_reviews\n"
      "  group by 1, 2\n"
      ")\n"
      "select branch_id, bin, %s, created,\n"
      "       sum(created) over (partition by branch_id order by bin) as running_total\n"
      "from binned\n"
      "order by branch_id, bin",
      with, BinOf("create_ts", base, seconds), BinStart(base, seconds));
}

Result<std::string> BranchBeforeAfterActivity(std::span<const std::string> branch_ids,
                                              const Time& start, const Time& end) {
  const std::string with = RV_TRY(ReviewsWith(branch_ids));
  // The branch list is quoted a second time for unnest, which yields one row per given id.
  const std::string branches = RV_TRY(SqlTextArray(branch_ids));
  const std::string from = RV_TRY(SqlTime(start));
  const std::string to = RV_TRY(SqlTime(end));
  // The left join from the unnested ids keeps a branch without reviews, with both counts 0,
  // because count ignores the null review_id. The tests are strict, so a review created exactly at
  // start or end, or between them, counts in neither column.
  return Format(
      "%s\n"
      "select b.branch_id,\n"
      "       count(r.review_id) filter (where r.create_ts < %s) as before_start,\n"
      "       count(r.review_id) filter (where r.create_ts > %s) as after_end\n"
      "from unnest(%s) as b(branch_id)\n"
      "left join branch_active_reviews r on r.branch_id = b.branch_id\n"
      "group by b.branch_id\n"
      "order by b.branch_id",
      with, from, to, branches);
}

}  // namespace rv::formats
