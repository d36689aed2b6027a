// The restore: RestoreRun inserts, in one transaction, the saved reviews of
// the warning groups that lost theirs and the saved comments the database
// lacks (under their ids, and under any other: see CommentMatch),
// then marks the comments it restored in the store.
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/folder_exchange.h"
#include "base/format.h"
#include "base/logger.h"
#include "migrate/comment_match.h"
#include "migrate/folder_lock.h"
#include "migrate/marks_database.h"
#include "migrate/migrator.h"
#include "migrate/records.h"
#include "migrate/run_parts.h"
#include "migrate/statement_queue.h"
#include "migrate/store.h"

namespace rv::migrate {
namespace {

// The statements, byte for byte as the server's tools have always sent
// them; tests pin them.
constexpr std::string_view kRestoreReviewsQuery =
    "\n"
    "\t\tselect  marker_occurrences.id, "
    "\n\t\t\t\tmarker_occurrences.invariant,\n\t\t\t\tsnapshots.container\n                from "
    "marker_occurrences\n                left join snapshots on snapshots.id = "
    "marker_occurrences.snapshot_id\n                where not exists (select 1 from group_review "
    "where \n\t\t\t\tgroup_review.is_active is true and\n\t\t\t\tgroup_review.group_ref = "
    "marker_occurrences.invariant and\n\t\t\t\tgroup_review.container::uuid = snapshots.container)";

constexpr std::string_view kInsertReviewStatement =
    "INSERT INTO group_review (group_ref, container, created_from, status, severity, action, "
    "created_by, create_ts, cr_by_id, is_active)\n\t\t\t\t\tVALUES \t\t\t\t\t\t\t\t  "
    "(\t$1,\t\t\t$2,\t\t\t$3,\t\t\t$4,\t\t$5,\t\t\t$6,\t\t\t$7,\t\t  $8,\t$9,\t\t\tTRUE)";

constexpr std::string_view kRestoreRelationsQuery =
    "select \n\t\tarray_agg(comments.id::text) FILTER (where comments.id::text is not "
    "null),\n\t\tarray_agg(marker_occurrences.id)\n\t\tfrom marker_occurrences \n\t\tleft join "
    "comments on comments.ref = marker_occurrences.id \n\t\tleft join snapshots on snapshots.id = "
    "marker_occurrences.snapshot_id \t\t\n\t\tgroup by (marker_occurrences.invariant, "
    "snapshots.container)\n\t";

constexpr std::string_view kInsertCommentStatement =
    "insert into comments (id, ref, comment, create_ts, created_by, cr_by_id) "
    "\n\t\t\t\t\tVALUES\t\t\t\t\t\t\t  ($1, $2,  $3, \t\t$4,\t\t$5,\t\t\t $6) on conflict(id) do "
    "nothing";

// A restore holds this transaction-scoped advisory lock from before its
// review query until its commit, so that restores into one database run one
// after the other and each sees the reviews the one before inserted.
constexpr std::string_view kRestoreLockStatement = "select pg_advisory_xact_lock($1)";
constexpr int64_t kRestoreLockKey = 0x7276'7265'7374'6f72;

// Holds off other writers of group_review until the restore commits, while
// readers go on; taken after the review query, before the first insert.
constexpr std::string_view kLockReviewsStatement =
    "lock table group_review in share row exclusive mode";

// Which of the groups the review query found without an active review
// ($1 the invariants, $2 the containers, pairwise) have one now.
constexpr std::string_view kReviewedSinceQuery =
    "select g.group_ref, g.container from unnest($1::text[], $2::text[]) as g(group_ref, "
    "container) where exists (select 1 from group_review where group_review.is_active is true "
    "and group_review.group_ref = g.group_ref and group_review.container::uuid = "
    "g.container::uuid)";

constexpr size_t kKeySetRoom = 1 << 20;

sql::Value TextValue(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return *text;
}

// Times go to the server as RFC 3339 texts, which timestamptz reads.
Result<sql::Value> TimeValue(const std::optional<Time>& time) {
  if (!time) return std::monostate{};
  return sql::Value(RV_TRY(FormatRFC3339(*time, Fraction::kTrimmed)));
}

// The ids stored under one kind (the keys without prefix, kind and "/").
Result<std::unordered_set<std::string>> ReadStoredKeys(const Store& store, const KeySpace& keys,
                                                       ReviewStoreKind kind) {
  std::unordered_set<std::string> ids;
  ids.reserve(kKeySetRoom);
  const KeyRange range = keys.Range(kind);
  RV_TRY(store.ForEachKey(range.begin, range.end,
                          [&](std::string_view key) { ids.emplace(keys.IdOf(key)); }));
  return ids;
}

// A stored value (seen through snapshot when given), or nothing when the
// key is absent; any other failure of the store is returned, and a restore
// ends with it. Taken as absence, a store that cannot be read would make a
// restore leave out the reviews and comments it holds, or insert again a
// comment whose mark it holds, and still report success.
Result<std::optional<std::string>> GetIfPresent(const Store& store, std::string_view key,
                                                const Snapshot* snapshot = nullptr) {
  Result<std::string> value = snapshot ? store.Get(key, *snapshot) : store.Get(key);
  if (value) return std::optional<std::string>(*std::move(value));
  if (IsKvNotFound(value.error())) return std::optional<std::string>();
  return Fail(value.error());
}

// A restore refuses a folder whose save began and did not finish, and one
// that holds nothing at all (a damaged manifest lists no table file, so the
// store reads as empty); one written before saves marked their folders is
// taken as it is.
Result<void> CheckSaveFinished(const Store& store, const KeySpace& keys,
                               const std::string& folder) {
  const bool started = RV_TRY(GetIfPresent(store, keys.Prefixed(kSaveStartedKey))).has_value();
  const bool complete = RV_TRY(GetIfPresent(store, keys.Prefixed(kSaveCompleteKey))).has_value();
  if (started && !complete)
    return Fail(Errorf("store %v is incomplete: the save that wrote it did not finish", folder));
  if (!started && !complete) {
    const std::optional<std::string> first = RV_TRY(store.FirstKeyFrom(keys.Head()));
    if (!first || !first->starts_with(keys.Head()))
      return Fail(Errorf(
          "store %v holds no saved reviews: it has no entries at all, not even the marks of a "
          "save, so its files are damaged or it was never written by a save",
          folder));
    GlobalLogger().Warnf(
        "store %v does not record whether the save that wrote it finished: its completeness "
        "cannot be checked",
        folder);
  }
  return {};
}

// Which occurrence's stored review a restore inserts for one warning group:
// the newest among the group's occurrences (the first one read on a tie).
// Only the choice is kept; the review is read again for its insert.
struct GroupChoice {
  const std::string* group;  // the key of the group's entry in the index
  std::string occurrence_id;
  Time create_ts;
};

// The key of a warning group. Neither text holds a NUL byte, so the pair is
// one unambiguous key.
std::string GroupKey(std::string_view invariant, std::string_view container) {
  std::string key(invariant);
  key.push_back('\0');
  key.append(container);
  return key;
}
std::pair<std::string_view, std::string_view> SplitGroupKey(std::string_view key) {
  const size_t nul = key.find('\0');
  return {key.substr(0, nul), key.substr(nul + 1)};
}

// Locks group_review against other writers until the transaction ends and
// gives the keys of the chosen groups that gained an active review since
// the review query: a restore leaves those alone. Nothing to insert, no
// lock.
Result<std::unordered_set<std::string>> LockAndFindReviewedGroups(
    const Context& ctx, sql::Transaction& tx, const std::vector<GroupChoice>& choices) {
  std::unordered_set<std::string> reviewed;
  if (choices.empty()) return reviewed;
  if (Result<sql::ExecResult> locked = tx.Exec(ctx, kLockReviewsStatement, {}); !locked)
    return Fail(Errorf("cannot lock group reviews: %w", locked.error()));
  std::vector<std::string_view> invariants, containers;
  invariants.reserve(choices.size());
  containers.reserve(choices.size());
  for (const GroupChoice& choice : choices) {
    const auto [invariant, container] = SplitGroupKey(*choice.group);
    invariants.push_back(invariant);
    containers.push_back(container);
  }
  const sql::Value args[] = {sql::TextArrayParam(invariants), sql::TextArrayParam(containers)};
  auto failed = [](const Error& e) {
    return Errorf("failed to query groups reviewed during the restore: %w", e);
  };
  Result<std::unique_ptr<sql::Rows>> queried = tx.Query(ctx, kReviewedSinceQuery, args);
  if (!queried) return Fail(failed(queried.error()));
  sql::Rows& rows = **queried;
  while (true) {
    Result<std::optional<std::string>> group = [&]() -> Result<std::optional<std::string>> {
      if (!RV_TRY(rows.Next())) return std::nullopt;
      const std::string invariant = RV_TRY(sql::ScanText(rows, 0));
      const std::string container = RV_TRY(sql::ScanText(rows, 1));
      return GroupKey(invariant, container);
    }();
    if (!group) return Fail(failed(group.error()));
    if (!*group) break;
    reviewed.insert(**std::move(group));
  }
  rows.Close();
  return reviewed;
}

// The steps of a restore that read while they insert: their errors are
// named by what they read, but for a send's, which the statement queue
// names by what it inserts.
constexpr std::string_view kReadingReviews = "reading reviews";
constexpr std::string_view kReadingRelations = "reading comment relations";

// One restore through its phases, in the order Migrator::RestoreSteps runs
// them: the folder checked and read, the transaction begun once no other
// restore runs, the reviews inserted, the folder's marks matched to the
// database, the comments inserted, the commit, and the marks of the
// comments it restored. Begin, MatchMarksToDatabase and Commit leave their
// errors for the caller to name by their steps; the phases that insert
// name their own.
class RestoreRun {
 public:
  RestoreRun(const Context& ctx, const MigratorConfig& config, const TrovirLogger& log,
             sql::Database& db, Store& store)
      : ctx_(ctx), config_(config), log_(log), db_(db), store_(store), keys_(config.key_prefix) {}

  // Refuses a folder whose save did not finish; takes the snapshot the
  // marks are read through and the ids the folder holds reviews and
  // relations of.
  Result<void> ReadStore(const std::string& folder) {
    RV_TRY(CheckSaveFinished(store_, keys_, folder));
    const std::string database_key = keys_.Prefixed(kMarksDatabaseKey);
    const std::optional<std::string> entry = RV_TRY(GetIfPresent(store_, database_key));
    marks_database_ = RV_TRY(ReadMarksDatabase(entry, database_key));
    snapshot_ = store_.TakeSnapshot();
    reviewed_ = RV_TRY(ReadStoredKeys(store_, keys_, ReviewStoreKind::kStoredReview));
    related_ = RV_TRY(ReadStoredKeys(store_, keys_, ReviewStoreKind::kRelation));
    return {};
  }

  Result<void> Begin() {
    Result<std::unique_ptr<sql::Transaction>> begun = db_.Begin(ctx_, sql::TxOptions{});
    if (!begun) return Fail(Errorf("cannot start transaction: %w", begun.error()));
    tx_ = *std::move(begun);
    guard_.emplace(tx_.get());
    queue_.emplace(tx_.get(), ctx_);
    // Waits for any other restore into this database to end first: its
    // reviews are then visible to the query below.
    const sql::Value lock_key[] = {kRestoreLockKey};
    if (Result<sql::ExecResult> locked = tx_->Exec(ctx_, kRestoreLockStatement, lock_key); !locked)
      return Fail(Errorf("cannot wait for other restores: %w", locked.error()));
    return {};
  }

  Result<void> RestoreReviews() {
    log_.Info("Restoring reviews");
    std::unordered_map<std::string, size_t> group_index;
    const std::vector<GroupChoice> choices =
        RV_TRY(AtStep(kReadingReviews, ChooseGroups(group_index)));
    const std::unordered_set<std::string> reviewed_since =
        RV_TRY(AtStep(kReadingReviews, LockAndFindReviewedGroups(ctx_, *tx_, choices)));
    if (!reviewed_since.empty())
      log_.Infof("%v groups skipped: reviewed during the restore", reviewed_since.size());
    return InsertReviews(choices, reviewed_since);
  }

  // Whether the folder's marks hold for the database the restore writes
  // to, as the transaction's own session tells it: those of another
  // database are ignored, and none is written, so that the folder keeps
  // serving the one its marks were written for. A folder whose marks name
  // no database (written before restores named it) keeps them; its next
  // marks name this one.
  Result<void> MatchMarksToDatabase(const std::string& folder) {
    Result<DatabaseIdentity> database = QueryDatabaseIdentity(ctx_, *tx_, log_);
    if (!database) return Fail(Errorf("cannot read which database this is: %w", database.error()));
    database_ = *std::move(database);
    marks_apply_ = MarksHoldFor(marks_database_, database_, folder, log_);
    return {};
  }

  // The stored comments the database lost, inserted, and the marks of
  // those restored earlier that never reached the store.
  Result<void> RestoreComments() {
    queue_->SetSendingStep("inserting comments");
    // A failed query ends the restore rather than leaving the comments out:
    // a run that went on would commit its reviews and report success with
    // every lost comment still missing, and nothing would tell to run it
    // again.
    Result<std::unique_ptr<sql::Rows>> queried = db_.Query(ctx_, kRestoreRelationsQuery, {});
    if (!queried)
      return Fail(AtStep(kReadingRelations,
                         Errorf("failed to query comment relations: %w", queried.error())));
    sql::Rows& rows = **queried;
    RowComments row;
    const RowStoredComments stored = {
        .ids_of =
            [&](const std::string& occurrence) {
              return AtStep(kReadingRelations, StoredCommentIds(occurrence));
            },
        .comment = [&](const std::string& comment_id) { return RowComment(comment_id, row); }};
    uint64_t groups_read = 0;
    PhaseProgress progress(config_, log_);
    while (true) {
      progress.Tick([&] {
        return Format("Restoring: comments of %v groups read, %v comments inserted so far",
                      groups_read, queue_->RestoredComments());
      });
      Result<std::optional<RelationRow>> scanned = NextRelationRow(rows);
      if (!scanned) {
        Error e = Errorf("failed to scan comment to markers relations: %w", scanned.error());
        return Fail(AtStep(kReadingRelations, std::move(e)));
      }
      if (!*scanned) break;
      ++groups_read;
      const auto& [comments, occurrences] = **scanned;
      row.Clear();
      if (comments) row.present.insert(comments->begin(), comments->end());
      if (!occurrences) continue;
      for (const std::string& occurrence : *occurrences) {
        if (related_.contains(occurrence) && row.seen.insert(occurrence).second)
          row.asking.push_back(&occurrence);
      }
      row.spare = RV_TRY(match_.FindSpare(row.present, row.asking, stored));
      for (const std::string* occurrence : row.asking) RV_TRY(RestoreCommentsOf(*occurrence, row));
      for (std::string_view id : row.marked)
        skipped_comments_ += !row.queued.contains(id) && !row.same.contains(id);
      found_comments_ += static_cast<int64_t>(row.same.size());
    }
    rows.Close();
    if (skipped_comments_ > 0)
      log_.Infof("%v comments skipped: restored earlier from this folder", skipped_comments_);
    if (found_comments_ > 0)
      log_.Infof("%v comments skipped: already in the database under other ids", found_comments_);
    if (!queue_->Empty()) RV_TRY(queue_->SendUpdate());
    return {};
  }

  Result<void> Commit() {
    if (Result<void> committed = guard_->Commit(); !committed)
      return Fail(Errorf("failed to commit transaction: %w", committed.error()));
    log_.Infof("Restored %v reviews and %v comments", restored_reviews_,
               queue_->RestoredComments());
    return {};
  }

  // Whether the run has marks to write: those of its committed inserts and
  // those it repairs, where the folder's marks are this database's.
  bool HasMarks() const {
    return marks_apply_ && (!queue_->ConfirmedMarks().empty() || !repaired_marks_.empty());
  }
  // Lets go of the snapshot of the store the run read, so that the store
  // can be closed.
  void ReleaseStore() { snapshot_.reset(); }

  // Writes the marks into `into`: the store the run read, or the folder's
  // store opened again for writing.
  Result<void> WriteMarks(Store& into) {
    // Marks only for inserts that are now committed, all at once and on
    // disk: a later restore then skips exactly those comments. Without them
    // a later restore would insert again what was deleted since.
    if (!HasMarks()) return {};
    WriteBatch marks;
    for (const std::string& mark : queue_->ConfirmedMarks()) marks.Put(mark, "\x01");
    for (const std::string& mark : repaired_marks_) marks.Put(mark, "\x01");
    // In the marks' batch: no mark is on disk without the database it
    // holds for.
    if (!marks_database_)
      marks.Put(keys_.Prefixed(kMarksDatabaseKey), RV_TRY(RecordJson(database_)));
    if (Result<void> written = into.Write(marks, Durability::kSynced); !written)
      return Fail(MarksNotWritten(written.error()));
    return {};
  }

  static Error MarksNotWritten(const Error& e) {
    return Errorf(
        "failed to write restored-comment marks after the database changes were committed: %w", e);
  }

 private:
  // What the comment phase has worked out for one row of the relation
  // query. A row lists an occurrence once per comment it still has, and
  // each listing asks for the same inserts (the store and the marks it
  // reads do not change during the run): an occurrence is worked out once
  // per row. A stored comment is read once per row, and inserted at most
  // once per row, for the first occurrence that asks for it, with the marks
  // of every occurrence that does. Without this a group with many comments
  // or occurrences costs the square of their number.
  struct RowComments {
    std::unordered_set<std::string> present;  // the row's comment ids
    std::unordered_map<std::string, Comment> read;
    std::unordered_set<std::string> seen;  // occurrences worked out
    // The row's occurrences the folder holds relations of, once each, in
    // the row's order: views into the row.
    std::vector<const std::string*> asking;
    // The position of the insert of each identifier.
    std::unordered_map<std::string_view, size_t> queued;
    std::unordered_set<std::string_view> marked;  // identifiers left out for a mark
    // The row's comments free to be a stored one (CommentMatch::FindSpare),
    // and the identifiers of the stored comments found among them.
    SpareComments spare;
    std::unordered_set<std::string_view> same;
    // The views into the comments of `read` go first.
    void Clear() {
      queued.clear();
      marked.clear();
      same.clear();
      spare = {};
      asking.clear();
      present.clear();
      read.clear();
      seen.clear();
    }
  };

  // A stored comment, read once per row.
  Result<const Comment*> RowComment(const std::string& comment_id, RowComments& row) {
    auto cached = row.read.find(comment_id);
    if (cached != row.read.end()) return &cached->second;
    Result<Comment> comment = [&]() -> Result<Comment> {
      const std::string key = keys_.Key(ReviewStoreKind::kStoredComment, comment_id);
      const std::string value = RV_TRY(store_.Get(key));
      Result<Comment> unpacked = UnpackComment(value);
      if (!unpacked) return Fail(Errorf("key %v: %w", QuotedExcerpt(key), unpacked.error()));
      return unpacked;
    }();
    if (!comment)
      return Fail(
          AtStep(kReadingRelations, Errorf("failed to get comment by id: %w", comment.error())));
    return &row.read.emplace(comment_id, *std::move(comment)).first->second;
  }

  // Queues the inserts of an occurrence's stored comments that the row
  // lacks, or notes the marks they need. Its reads of the store are named
  // by the reading step; a batch it fills is sent, and named, by the queue.
  Result<void> RestoreCommentsOf(const std::string& occurrence, RowComments& row) {
    const std::vector<std::string> stored_ids =
        RV_TRY(AtStep(kReadingRelations, StoredCommentIds(occurrence)));
    for (const std::string& comment_id : stored_ids) {
      if (row.present.contains(comment_id)) continue;
      const Comment& comment = *RV_TRY(RowComment(comment_id, row));
      std::string mark = keys_.Mark(occurrence, comment.id);
      // Already queued for another occurrence: this one's mark goes with
      // it, whether or not the store holds it.
      if (const auto at = row.queued.find(comment.id); at != row.queued.end()) {
        queue_->AddMark(at->second, std::move(mark));
        continue;
      }
      // Found in the database for another occurrence: for this one too.
      if (row.same.contains(comment.id)) continue;
      const bool has_mark =
          marks_apply_ &&
          RV_TRY(AtStep(kReadingRelations, GetIfPresent(store_, mark, snapshot_.get())))
              .has_value();
      if (row.present.contains(comment.id)) {
        if (marks_apply_ && !has_mark) repaired_marks_.push_back(std::move(mark));
        continue;
      }
      if (has_mark) {
        row.marked.insert(comment.id);
        continue;
      }
      // In the database under another id: the same comment, and no mark,
      // as for one there under its own id. A later restore compares it
      // again.
      if (row.spare.Take(comment)) {
        row.same.insert(comment.id);
        continue;
      }
      log_.Debugf("Missing comment %v with new ID %v will be added to marker %v", comment_id,
                  comment.id, occurrence);
      row.queued.emplace(comment.id, queue_->Queued());
      sql::Value created = RV_TRY(TimeValue(comment.create_ts));
      std::vector<std::string> marks;
      marks.push_back(std::move(mark));
      RV_TRY(queue_->Add(kInsertCommentStatement,
                         {comment.id, occurrence, TextValue(comment.text), std::move(created),
                          TextValue(comment.created_by), TextValue(comment.user_id)},
                         Format("comment %v for occurrence %v", QuotedExcerpt(comment_id),
                                QuotedExcerpt(occurrence)),
                         std::move(marks)));
    }
    return {};
  }

  // The ids of the comments the folder holds for an occurrence.
  Result<std::vector<std::string>> StoredCommentIds(const std::string& occurrence) {
    const std::optional<std::string> relation =
        RV_TRY(GetIfPresent(store_, keys_.Key(ReviewStoreKind::kRelation, occurrence)));
    if (!relation) return std::vector<std::string>();
    return ReadRelation(*relation);
  }

  // A stored review, or nothing when the folder lacks it.
  Result<std::optional<GroupReview>> ReadReview(const std::string& occurrence) {
    const std::string key = keys_.Key(ReviewStoreKind::kStoredReview, occurrence);
    const std::optional<std::string> stored = RV_TRY(GetIfPresent(store_, key));
    if (!stored) return std::optional<GroupReview>();
    Result<GroupReview> review = UnpackReview(*stored);
    if (!review)
      return Fail(Errorf("cannot unpack review: key %v: %w", QuotedExcerpt(key), review.error()));
    return std::optional<GroupReview>(*std::move(review));
  }

  // The review each warning group without an active review gets; the
  // groups' keys are those of group_index.
  Result<std::vector<GroupChoice>> ChooseGroups(
      std::unordered_map<std::string, size_t>& group_index) {
    // The selects run on a pool connection of their own, outside the
    // transaction, while the inserts go through it.
    Result<std::unique_ptr<sql::Rows>> queried = db_.Query(ctx_, kRestoreReviewsQuery, {});
    if (!queried) return Fail(Errorf("failed to query active reviews: %w", queried.error()));
    sql::Rows& rows = **queried;
    // One active review per warning group: several occurrences of a group
    // may each hold a stored review, and the group gets the newest of them.
    // An insert per occurrence would leave the group with as many active
    // reviews, where the server keeps and reads one per group.
    std::vector<GroupChoice> choices;
    uint64_t occurrences_read = 0;
    PhaseProgress reading(config_, log_);
    while (true) {
      reading.Tick(
          [&] { return Format("Restoring: %v occurrences read so far", occurrences_read); });
      using Row = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
      auto scanned = [&]() -> Result<std::optional<Row>> {
        if (!RV_TRY(rows.Next())) return std::nullopt;
        auto id = RV_TRY(sql::ScanText(rows, 0));
        auto invariant = RV_TRY(sql::ScanOptionalText(rows, 1));
        auto container = RV_TRY(sql::ScanOptionalText(rows, 2));
        return Row(std::move(id), std::move(invariant), std::move(container));
      }();
      if (!scanned) return Fail(Errorf("failed to scan group review: %w", scanned.error()));
      if (!*scanned) break;
      ++occurrences_read;
      auto& [occurrence, invariant, container] = **scanned;
      if (!invariant || !container || !reviewed_.contains(occurrence)) continue;
      const std::optional<GroupReview> review = RV_TRY(ReadReview(occurrence));
      if (!review) continue;
      const auto [it, added] =
          group_index.emplace(GroupKey(*invariant, *container), choices.size());
      if (added) {
        choices.push_back({&it->first, occurrence, review->create_ts});
      } else if (choices[it->second].create_ts < review->create_ts) {
        choices[it->second].occurrence_id = occurrence;
        choices[it->second].create_ts = review->create_ts;
      }
    }
    rows.Close();
    return choices;
  }

  Result<void> InsertReviews(const std::vector<GroupChoice>& choices,
                             const std::unordered_set<std::string>& reviewed_since) {
    queue_->SetSendingStep("inserting reviews");
    PhaseProgress inserting(config_, log_);
    for (const GroupChoice& choice : choices) {
      inserting.Tick(
          [&] { return Format("Restoring: %v of %v groups", restored_reviews_, choices.size()); });
      if (reviewed_since.contains(*choice.group)) continue;
      const std::optional<GroupReview> review =
          RV_TRY(AtStep(kReadingReviews, ReadReview(choice.occurrence_id)));
      if (!review) continue;
      const GroupReview& r = *review;
      const auto [invariant, container] = SplitGroupKey(*choice.group);
      log_.Debugf("Inserting missing review %v for marker %v", r, choice.occurrence_id);
      sql::Value created = RV_TRY(TimeValue(r.create_ts));
      RV_TRY(queue_->Add(kInsertReviewStatement,
                         {std::string(invariant), std::string(container), r.created_from,
                          TextValue(r.status), TextValue(r.severity), TextValue(r.action),
                          TextValue(r.created_by), std::move(created), TextValue(r.cr_by_id)},
                         "review for occurrence " + QuotedExcerpt(choice.occurrence_id)));
      ++restored_reviews_;
    }
    return queue_->SendUpdate();
  }

  const Context& ctx_;
  const MigratorConfig& config_;
  const TrovirLogger& log_;
  sql::Database& db_;
  Store& store_;
  const KeySpace keys_;
  std::unique_ptr<Snapshot> snapshot_;
  std::unordered_set<std::string> reviewed_;
  std::unordered_set<std::string> related_;
  std::unique_ptr<sql::Transaction> tx_;
  std::optional<RollbackUnlessCommitted> guard_;
  std::optional<StatementQueue> queue_;
  int64_t restored_reviews_ = 0;
  // Comments a run restored whose marks never reached the store (the run
  // ended between its commit and its marks write): marked now, so that a
  // later deletion of one of them sticks.
  std::vector<std::string> repaired_marks_;
  int64_t skipped_comments_ = 0;
  // Stored comments the database holds under other ids (CommentMatch).
  int64_t found_comments_ = 0;
  CommentMatch match_{ctx_, db_};
  // The database the folder's marks hold for, where the folder names one;
  // the one this restore writes to; whether the marks are that one's.
  std::optional<DatabaseIdentity> marks_database_;
  DatabaseIdentity database_;
  bool marks_apply_ = true;
};

}  // namespace

Result<void> Migrator::RestoreSteps(const Context& ctx, const std::string& folder) {
  sql::Database* db = RV_TRY(Connect(ctx));
  if (config_.store != nullptr) return RestoreFrom(ctx, *db, folder, RunStore(config_.store), {});
  const std::string real = ResolvedFolder(folder);
  // A folder that is not there is refused by the open below; no lock file
  // is left beside a mistyped path.
  std::optional<FolderLock> lock;
  if (!NothingAt(real)) lock.emplace(RV_TRY(FolderLock::Take(real, folder)));
  // From here on the run knows the folder by what the lock holds, and its
  // messages name it as given.
  const HeldFolder held = HeldFolder::Of(lock ? &*lock : nullptr, folder, real);
  // Every check and every read goes through a read-only open, which
  // changes nothing in the folder; it is opened for writing only for the
  // marks, after the commit.
  Result<void> restored = [&]() -> Result<void> {
    Result<RunStore> opened = OpenReadDB(held.Store());
    if (!opened) return Fail(Errorf("cannot open DB: %w", opened.error()));
    return RestoreFrom(ctx, *db, folder, *std::move(opened), held.Store());
  }();
  if (!restored) return Fail(held.Shown(restored.error()));
  return {};
}

Result<void> Migrator::RestoreFrom(const Context& ctx, sql::Database& db, const std::string& folder,
                                   RunStore store, const std::string& held) {
  const TrovirLogger& log = GlobalLogger();
  RestoreRun run(ctx, config_, log, db, *store);
  RV_TRY(run.ReadStore(folder));
  if (store.Owned() && IsReadOnlyFolder(held))
    return Fail(Errorf(
        "cannot restore from %v: the folder is read-only, and a restore writes its marks into it",
        folder));
  RV_TRY(AtStep("starting the transaction", run.Begin()));
  RV_TRY(run.RestoreReviews());
  RV_TRY(AtStep("reading which database this is", run.MatchMarksToDatabase(folder)));
  RV_TRY(run.RestoreComments());
  // The commit is the last step: what fails after it names none.
  RV_TRY(AtStep("committing", run.Commit()));
  if (!store.Owned()) {
    RV_TRY(run.WriteMarks(*store));
    return store->Flush();
  }
  // Past the commit every failure says that the database changes stand.
  run.ReleaseStore();
  if (Result<void> closed = store.Close(); !closed)
    return Fail(RestoreRun::MarksNotWritten(closed.error()));
  if (!run.HasMarks()) return {};
  // Opened again by the one name the run read it by.
  Result<std::unique_ptr<Store>> writable =
      Store::Open(held, {.create_if_missing = false,
                         .log_recovery = store.Recovery(),
                         .file_system = config_.store_file_system});
  if (!writable) return Fail(RestoreRun::MarksNotWritten(writable.error()));
  RV_TRY(run.WriteMarks(**writable));
  Result<void> finished = (*writable)->Flush();
  if (finished) finished = (*writable)->Close();
  if (!finished) return Fail(RestoreRun::MarksNotWritten(finished.error()));
  return {};
}

}  // namespace rv::migrate
