#include "migrate/migrator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/ascii.h"
#include "base/folder_exchange.h"
#include "base/format.h"
#include "base/gzip_buffer.h"
#include "base/io.h"
#include "base/logger.h"
#include "base/uuid.h"
#include "migrate/records.h"
#include "migrate/store.h"
#include "migrate/store_folder.h"
#include "sql/postgres.h"

namespace rv::migrate {
namespace {

// The statements, byte for byte as the server's tools have always sent
// them; tests pin them.
constexpr std::string_view kSaveReviewsQuery =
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

constexpr std::string_view kSaveCommentsQuery =
    "select id, comment, ref, create_ts, update_ts, created_by, cr_by_id from comments";

constexpr std::string_view kSaveRelationsQuery =
    "select \n\t\tarray_agg(comments.id) FILTER (WHERE comments.id IS NOT NULL), "
    "\n\t\tarray_agg(marker_occurrences.id)\t\t\n\t\tfrom marker_occurrences \n\t\tleft join "
    "comments on comments.ref = marker_occurrences.id \n\t\tleft join snapshots on snapshots.id = "
    "marker_occurrences.snapshot_id \t\t\n\t\tgroup by (marker_occurrences.invariant, "
    "snapshots.container)\n\t";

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

constexpr size_t kStoreBatchBytes = 1 << 20;  // a store batch is committed at this size
constexpr size_t kStatementBatch = 4096;      // statements sent to the database at once
constexpr size_t kKeySetRoom = 1 << 20;

// Rolls a transaction back when the scope ends without a commit.
class RollbackUnlessCommitted {
 public:
  explicit RollbackUnlessCommitted(sql::Transaction* tx) : tx_(tx) {}
  ~RollbackUnlessCommitted() {
    if (!committed_) (void)tx_->Rollback();
  }
  RollbackUnlessCommitted(const RollbackUnlessCommitted&) = delete;
  RollbackUnlessCommitted& operator=(const RollbackUnlessCommitted&) = delete;
  Result<void> Commit() {
    committed_ = true;
    return tx_->Commit();
  }

 private:
  sql::Transaction* tx_;
  bool committed_ = false;
};

// A NOT NULL timestamp column.
Result<Time> ScanTime(const sql::Rows& rows, int index) {
  std::optional<Time> t = RV_TRY(sql::ScanOptionalTime(rows, index));
  if (!t)
    return Fail(Errorf("sql: Scan error on column index %d: converting NULL to time is unsupported",
                       index));
  return *t;
}

// An id from the database as a message quotes it.
std::string Quoted(std::string_view id) { return Quote(Excerpt(id)); }

// A lost connection's or a full disk's error named by the step that was
// running; any other error unchanged.
Error AtStep(std::string_view step, Error e) {
  if (step.empty() || !(e.Is(ErrorKind::kConnectionLost) || IsKvNoSpace(e))) return e;
  return Errorf("%v: %w", step, std::move(e));
}

// Logs how far a phase has come, at most once per progress interval.
class PhaseProgress {
 public:
  PhaseProgress(const MigratorConfig& config, const TrovirLogger& log)
      : config_(config), log_(log), last_(config.clock()) {}
  // Logs the line `line` gives when an interval has passed since the phase
  // began or since its last line.
  template <typename Line>
  void Tick(const Line& line) {
    const std::chrono::steady_clock::time_point now = config_.clock();
    if (now - last_ < config_.progress_interval) return;
    last_ = now;
    log_.Info(line());
  }

 private:
  const MigratorConfig& config_;
  const TrovirLogger& log_;
  std::chrono::steady_clock::time_point last_;
};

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

// What a save starts from in the store it writes.
enum class StartFrom {
  kStoreAsItIs,  // a new store, one a merge copied, or a merge in place
  kEmptyStore,   // a forced save in place: nothing of the earlier one stays
};

// Marks the store as written by a save that has not finished, before the
// save reads anything; a forced save in place also empties every kind, so
// that no entry of an earlier save outlives it. The mark goes to a table
// file at once: a save whose log is lost later is still known to be
// unfinished.
Result<void> MarkSaveStarted(Store& store, const KeySpace& keys, StartFrom start) {
  WriteBatch batch;
  if (start == StartFrom::kEmptyStore) {
    for (ReviewStoreKind kind : {ReviewStoreKind::kStoredReview, ReviewStoreKind::kStoredComment,
                                 ReviewStoreKind::kRelation, ReviewStoreKind::kRestoredMark}) {
      const KeyRange range = keys.Range(kind);
      batch.DeleteRange(range.begin, range.end);
    }
  }
  batch.Delete(keys.Prefixed(kSaveCompleteKey));
  batch.Put(keys.Prefixed(kSaveStartedKey), "\x01");
  RV_TRY(store.Write(batch, Durability::kSynced));
  return store.Flush();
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

// One row of a relation query: the group's comment ids and its occurrence
// ids (nothing for NULL), or nothing after the last row.
using RelationRow =
    std::pair<std::optional<std::vector<std::string>>, std::optional<std::vector<std::string>>>;
Result<std::optional<RelationRow>> NextRelationRow(sql::Rows& rows) {
  if (!RV_TRY(rows.Next())) return std::nullopt;
  auto comments = RV_TRY(sql::ScanTextArray(rows, 0));
  auto occurrences = RV_TRY(sql::ScanTextArray(rows, 1));
  return RelationRow(std::move(comments), std::move(occurrences));
}

// The write batch of a save, committed unsynchronised whenever it reaches
// kStoreBatchBytes.
class SaveBatch {
 public:
  explicit SaveBatch(Store* store) : store_(store) {}
  Result<void> Put(std::string_view key, std::string_view value) {
    batch_.Put(key, value);
    if (batch_.DataSize() >= kStoreBatchBytes) {
      RV_TRY(store_->Write(batch_, Durability::kBuffered));
      batch_.Clear();
    }
    return {};
  }
  Result<void> CommitSynced() { return store_->Write(batch_, Durability::kSynced); }

 private:
  Store* store_;
  WriteBatch batch_;
};

// The statements a restore has queued but not yet sent. A comment insert
// carries the marks its confirmation earns; the marks of confirmed inserts
// are kept until the transaction has committed. Each statement carries the
// row it writes, which the error of a failed one names.
class StatementQueue {
 public:
  // While a batch is out, `step` names the sending step.
  StatementQueue(sql::Transaction* tx, const Context& ctx, std::string_view& step)
      : tx_(tx), ctx_(ctx), step_(step) {
    statements_.reserve(kStatementBatch);
  }
  // What the statements queued from now on do, for a lost connection's error.
  void SetSendingStep(std::string_view step) { sending_ = step; }
  // Queues a statement; at kStatementBatch queued statements the batch is
  // sent at once.
  Result<void> Add(std::string_view query, std::vector<sql::Value> args, std::string row,
                   std::optional<std::vector<std::string>> marks = std::nullopt) {
    statements_.push_back({std::string(query), std::move(args)});
    rows_.push_back(std::move(row));
    marks_.push_back(std::move(marks));
    if (statements_.size() >= kStatementBatch) RV_TRY(Send());
    return {};
  }
  // The number of statements queued so far, sent or not: the next one's
  // position.
  size_t Queued() const { return sent_ + statements_.size(); }
  // Adds a mark to the comment insert at a position: earned with the
  // insert's confirmation, or at once when it is already confirmed (a
  // failed send ends the run).
  void AddMark(size_t position, std::string mark) {
    if (position < sent_) {
      confirmed_marks_.push_back(std::move(mark));
    } else {
      marks_[position - sent_]->push_back(std::move(mark));
    }
  }
  bool Empty() const { return statements_.empty(); }
  Result<void> Send() {
    const std::string_view was = step_;
    step_ = sending_;
    size_t confirmed = 0;
    Result<void> sent = tx_->ExecBatch(ctx_, statements_, [&](size_t index, int64_t rows_affected) {
      confirmed = index + 1;
      if (marks_[index]) {
        restored_comments_ += rows_affected;
        for (std::string& mark : *marks_[index]) confirmed_marks_.push_back(std::move(mark));
      }
      return Result<void>();
    });
    sent_ += statements_.size();
    // The first statement not confirmed is the one that failed, unless the
    // connection broke off.
    if (!sent && !sent.error().Is(ErrorKind::kConnectionLost) && confirmed < rows_.size())
      sent = Fail(Errorf("failed to insert %v: %w", rows_[confirmed], sent.error()));
    statements_.clear();
    rows_.clear();
    marks_.clear();
    if (sent) step_ = was;
    return sent;
  }
  int64_t RestoredComments() const { return restored_comments_; }
  const std::vector<std::string>& ConfirmedMarks() const { return confirmed_marks_; }

 private:
  sql::Transaction* tx_;
  const Context& ctx_;
  std::string_view& step_;
  std::string_view sending_;
  std::vector<sql::Statement> statements_;
  std::vector<std::string> rows_;
  std::vector<std::optional<std::vector<std::string>>> marks_;
  std::vector<std::string> confirmed_marks_;
  size_t sent_ = 0;
  int64_t restored_comments_ = 0;
};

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

// One save through its phases, in the order Migrator::SaveSteps runs them:
// the store marked as written by an unfinished save and the read-only
// transaction begun, then reviews, comments and relations each read from
// the database into the store, then the commit and the mark of a finished
// save.
class SaveRun {
 public:
  SaveRun(const Context& ctx, const MigratorConfig& config, const TrovirLogger& log,
          std::string_view& step, Store& store, std::string& buffer)
      : ctx_(ctx),
        config_(config),
        log_(log),
        step_(step),
        store_(store),
        buffer_(buffer),
        keys_(config.key_prefix) {}

  Result<void> Begin(sql::Database& db, StartFrom start) {
    step_ = "marking the save as started";
    RV_TRY(MarkSaveStarted(store_, keys_, start));
    // Shows the store as it was before this run wrote anything, so that a
    // comment stored by an earlier save keeps its value and identifier.
    if (config_.merge) before_ = store_.TakeSnapshot();
    step_ = "starting the transaction";
    tx_ = RV_TRY(db.Begin(
        ctx_, sql::TxOptions{.isolation = sql::Isolation::kRepeatableRead, .read_only = true}));
    guard_.emplace(tx_.get());
    return {};
  }

  // The reviews stored; their number.
  Result<uint64_t> SaveReviews() {
    log_.Info("Storing reviews");
    step_ = "reading reviews";
    Result<std::unique_ptr<sql::Rows>> queried = tx_->Query(ctx_, kSaveReviewsQuery, {});
    if (!queried) return Fail(Errorf("failed to query active reviews: %w", queried.error()));
    sql::Rows& rows = **queried;
    auto scan_error = [](const Error& e) { return Errorf("failed to scan group review: %w", e); };
    std::unordered_set<std::string> stored;
    uint64_t count = 0;
    PhaseProgress progress(config_, log_);
    while (true) {
      progress.Tick([&] { return Format("Saving: %v reviews and %v comments so far", count, 0); });
      Result<bool> next = rows.Next();
      if (!next) return Fail(scan_error(next.error()));
      if (!*next) break;
      std::optional<std::string> read_occurrence;
      auto scanned = [&]() -> Result<std::pair<std::string, GroupReview>> {
        std::string occurrence = RV_TRY(sql::ScanText(rows, 0));
        read_occurrence = occurrence;
        GroupReview r;
        r.id = RV_TRY(sql::ScanInt64(rows, 1));
        r.created_from = RV_TRY(sql::ScanText(rows, 2));
        r.status = RV_TRY(sql::ScanOptionalText(rows, 3));
        r.severity = RV_TRY(sql::ScanOptionalText(rows, 4));
        r.action = RV_TRY(sql::ScanOptionalText(rows, 5));
        r.create_ts = RV_TRY(ScanTime(rows, 6));
        r.created_by = RV_TRY(sql::ScanOptionalText(rows, 7));
        r.cr_by_id = RV_TRY(sql::ScanOptionalText(rows, 8));
        r.container = RV_TRY(sql::ScanText(rows, 9));
        return std::pair(std::move(occurrence), std::move(r));
      }();
      if (!scanned && read_occurrence)
        return Fail(Errorf("failed to scan group review of occurrence %v: %w",
                           Quoted(*read_occurrence), scanned.error()));
      if (!scanned) return Fail(scan_error(scanned.error()));
      auto& [occurrence, review] = *scanned;
      // Rows come newest first within a group: the first one wins.
      if (!stored.insert(occurrence).second) continue;
      Result<std::string> json = RecordJson(review);
      if (!json) return Fail(Errorf("failed to marshall review: %w", json.error()));
      Result<std::string_view> packed = GZipData(*json, buffer_);
      if (!packed) return Fail(Errorf("failed to compress review: %w", packed.error()));
      RV_TRY(batch_.Put(keys_.Key(ReviewStoreKind::kStoredReview, occurrence), *packed));
      ++count;
    }
    rows.Close();
    log_.Infof("Stored %v reviews", count);
    return count;
  }

  Result<void> SaveComments(uint64_t saved_reviews) {
    log_.Info("Storing comments");
    uint64_t count = 0;
    step_ = "reading comments";
    // A failed comment query leaves the comments out; the save goes on.
    if (Result<std::unique_ptr<sql::Rows>> queried = tx_->Query(ctx_, kSaveCommentsQuery, {})) {
      sql::Rows& rows = **queried;
      PhaseProgress progress(config_, log_);
      while (true) {
        progress.Tick([&] {
          return Format("Saving: %v reviews and %v comments so far", saved_reviews, count);
        });
        std::optional<std::string> read_id;
        auto scanned = [&]() -> Result<std::optional<std::pair<std::string, Comment>>> {
          if (!RV_TRY(rows.Next())) return std::nullopt;
          Comment c;
          std::string id = RV_TRY(sql::ScanText(rows, 0));
          read_id = id;
          c.text = RV_TRY(sql::ScanOptionalText(rows, 1));
          c.ref = RV_TRY(sql::ScanText(rows, 2));
          c.create_ts = RV_TRY(sql::ScanOptionalTime(rows, 3));
          c.update_ts = RV_TRY(sql::ScanOptionalTime(rows, 4));
          c.created_by = RV_TRY(sql::ScanOptionalText(rows, 5));
          c.user_id = RV_TRY(sql::ScanOptionalText(rows, 6));
          return std::pair(std::move(id), std::move(c));
        }();
        if (!scanned && read_id)
          return Fail(Errorf("cannot scan comment %v: %w", Quoted(*read_id), scanned.error()));
        if (!scanned) return Fail(Errorf("cannot scan comment: %w", scanned.error()));
        if (!*scanned) break;
        auto& [id, comment] = **scanned;
        const std::string key = keys_.Key(ReviewStoreKind::kStoredComment, id);
        if (before_ && store_.Get(key, *before_)) continue;
        // A nil identifier would collide with every other on restore.
        comment.id = RV_TRY(NewUUID());
        Result<std::string> json = RecordJson(comment);
        if (!json) continue;
        Result<std::string_view> packed = GZipData(*json, buffer_);
        if (!packed) continue;
        RV_TRY(batch_.Put(key, *packed));
        ++count;
      }
      rows.Close();
    }
    log_.Infof("Stored %v comments", count);
    return {};
  }

  Result<void> SaveRelations() {
    log_.Info("Storing comment-marker relation");
    uint64_t relations = 0;
    step_ = "reading comment-marker relations";
    if (Result<std::unique_ptr<sql::Rows>> queried = tx_->Query(ctx_, kSaveRelationsQuery, {})) {
      sql::Rows& rows = **queried;
      PhaseProgress progress(config_, log_);
      while (true) {
        progress.Tick(
            [&] { return Format("Saving: %v comment-marker relations so far", relations); });
        Result<std::optional<RelationRow>> scanned = NextRelationRow(rows);
        if (!scanned)
          return Fail(Errorf("failed to scan comment to markers relations: %w", scanned.error()));
        if (!*scanned) break;
        const auto& [comments, occurrences] = **scanned;
        if (!occurrences) continue;
        const std::string value = RelationJson(comments);
        for (const std::string& occurrence : *occurrences) {
          RV_TRY(batch_.Put(keys_.Key(ReviewStoreKind::kRelation, occurrence), value));
          ++relations;
        }
      }
      rows.Close();
    }
    RV_TRY(batch_.CommitSynced());
    log_.Infof("Stored %v comment-marker relations", relations);
    return {};
  }

  Result<void> Finish() {
    log_.Info("Storing review information is completeed");
    before_.reset();
    step_ = "committing";
    RV_TRY(guard_->Commit());
    step_ = "marking the save as complete";
    // Only a committed read is known to be whole; then nothing of the save
    // is left only in the store's log.
    RV_TRY(store_.Put(keys_.Prefixed(kSaveCompleteKey), "\x01", Durability::kSynced));
    RV_TRY(store_.Flush());
    step_ = {};
    return {};
  }

 private:
  const Context& ctx_;
  const MigratorConfig& config_;
  const TrovirLogger& log_;
  std::string_view& step_;
  Store& store_;
  std::string& buffer_;
  const KeySpace keys_;
  std::unique_ptr<Snapshot> before_;
  SaveBatch batch_{&store_};
  std::unique_ptr<sql::Transaction> tx_;
  std::optional<RollbackUnlessCommitted> guard_;
};

// One restore through its phases, in the order Migrator::RestoreSteps runs
// them: the folder checked and read, the transaction begun once no other
// restore runs, the reviews and then the comments inserted, the commit, and
// the marks of the comments it restored.
class RestoreRun {
 public:
  RestoreRun(const Context& ctx, const MigratorConfig& config, const TrovirLogger& log,
             std::string_view& step, sql::Database& db, Store& store)
      : ctx_(ctx),
        config_(config),
        log_(log),
        step_(step),
        db_(db),
        store_(store),
        keys_(config.key_prefix) {}

  // Refuses a folder whose save did not finish; takes the snapshot the
  // marks are read through and the ids the folder holds reviews and
  // relations of.
  Result<void> ReadStore(const std::string& folder) {
    RV_TRY(CheckSaveFinished(store_, keys_, folder));
    snapshot_ = store_.TakeSnapshot();
    reviewed_ = RV_TRY(ReadStoredKeys(store_, keys_, ReviewStoreKind::kStoredReview));
    related_ = RV_TRY(ReadStoredKeys(store_, keys_, ReviewStoreKind::kRelation));
    return {};
  }

  Result<void> Begin() {
    step_ = "starting the transaction";
    Result<std::unique_ptr<sql::Transaction>> begun = db_.Begin(ctx_, sql::TxOptions{});
    if (!begun) return Fail(Errorf("cannot start transaction: %w", begun.error()));
    tx_ = *std::move(begun);
    guard_.emplace(tx_.get());
    queue_.emplace(tx_.get(), ctx_, step_);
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
    const std::vector<GroupChoice> choices = RV_TRY(ChooseGroups(group_index));
    const std::unordered_set<std::string> reviewed_since =
        RV_TRY(LockAndFindReviewedGroups(ctx_, *tx_, choices));
    if (!reviewed_since.empty())
      log_.Infof("%v groups skipped: reviewed during the restore", reviewed_since.size());
    return InsertReviews(choices, reviewed_since);
  }

  // The stored comments the database lost, inserted, and the marks of
  // those restored earlier that never reached the store.
  Result<void> RestoreComments() {
    step_ = "reading comment relations";
    queue_->SetSendingStep("inserting comments");
    // A failed query ends the restore rather than leaving the comments out:
    // a run that went on would commit its reviews and report success with
    // every lost comment still missing, and nothing would tell to run it
    // again.
    Result<std::unique_ptr<sql::Rows>> queried = db_.Query(ctx_, kRestoreRelationsQuery, {});
    if (!queried) return Fail(Errorf("failed to query comment relations: %w", queried.error()));
    sql::Rows& rows = **queried;
    RowComments row;
    uint64_t groups_read = 0;
    PhaseProgress progress(config_, log_);
    while (true) {
      progress.Tick([&] {
        return Format("Restoring: comments of %v groups read, %v comments inserted so far",
                      groups_read, queue_->RestoredComments());
      });
      Result<std::optional<RelationRow>> scanned = NextRelationRow(rows);
      if (!scanned)
        return Fail(Errorf("failed to scan comment to markers relations: %w", scanned.error()));
      if (!*scanned) break;
      ++groups_read;
      const auto& [comments, occurrences] = **scanned;
      row.Clear();
      if (comments) row.present.insert(comments->begin(), comments->end());
      if (!occurrences) continue;
      for (const std::string& occurrence : *occurrences) {
        if (!related_.contains(occurrence) || !row.seen.insert(occurrence).second) continue;
        RV_TRY(RestoreCommentsOf(occurrence, row));
      }
      for (std::string_view id : row.marked) skipped_comments_ += !row.queued.contains(id);
    }
    rows.Close();
    if (skipped_comments_ > 0)
      log_.Infof("%v comments skipped: restored earlier from this folder", skipped_comments_);
    if (!queue_->Empty()) {
      if (Result<void> sent = queue_->Send(); !sent)
        return Fail(Errorf("failed to send update: %w", sent.error()));
    }
    return {};
  }

  Result<void> Commit() {
    step_ = "committing";
    if (Result<void> committed = guard_->Commit(); !committed)
      return Fail(Errorf("failed to commit transaction: %w", committed.error()));
    step_ = {};

    log_.Infof("Restored %v reviews and %v comments", restored_reviews_,
               queue_->RestoredComments());
    return {};
  }

  // Whether the run has marks to write: those of its committed inserts and
  // those it repairs.
  bool HasMarks() const { return !queue_->ConfirmedMarks().empty() || !repaired_marks_.empty(); }
  // Lets go of the snapshot of the store the run read, so that the store
  // can be closed.
  void ReleaseStore() { snapshot_.reset(); }

  // Writes the marks into `into`: the store the run read, or the folder's
  // store opened again for writing.
  Result<void> WriteMarks(Store& into) {
    // Marks only for inserts that are now committed, all at once and on
    // disk: a later restore then skips exactly those comments. Without them
    // a later restore would insert again what was deleted since.
    WriteBatch marks;
    for (const std::string& mark : queue_->ConfirmedMarks()) marks.Put(mark, "\x01");
    for (const std::string& mark : repaired_marks_) marks.Put(mark, "\x01");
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
    // The position of the insert of each identifier.
    std::unordered_map<std::string_view, size_t> queued;
    std::unordered_set<std::string_view> marked;  // identifiers left out for a mark
    // The views into the comments of `read` go first.
    void Clear() {
      queued.clear();
      marked.clear();
      present.clear();
      read.clear();
      seen.clear();
    }
  };

  // Queues the inserts of an occurrence's stored comments that the row
  // lacks, or notes the marks they need.
  Result<void> RestoreCommentsOf(const std::string& occurrence, RowComments& row) {
    const std::optional<std::string> relation =
        RV_TRY(GetIfPresent(store_, keys_.Key(ReviewStoreKind::kRelation, occurrence)));
    const std::vector<std::string> stored_ids =
        relation ? RV_TRY(ReadRelation(*relation)) : std::vector<std::string>();
    for (const std::string& comment_id : stored_ids) {
      if (row.present.contains(comment_id)) continue;
      auto cached = row.read.find(comment_id);
      if (cached == row.read.end()) {
        Result<Comment> comment = [&]() -> Result<Comment> {
          const std::string key = keys_.Key(ReviewStoreKind::kStoredComment, comment_id);
          const std::string value = RV_TRY(store_.Get(key));
          Result<Comment> unpacked = UnpackComment(value);
          if (!unpacked) return Fail(Errorf("key %v: %w", Quoted(key), unpacked.error()));
          return unpacked;
        }();
        if (!comment) return Fail(Errorf("failed to get comment by id: %w", comment.error()));
        cached = row.read.emplace(comment_id, *std::move(comment)).first;
      }
      const Comment& comment = cached->second;
      std::string mark = keys_.Mark(occurrence, comment.id);
      // Already queued for another occurrence: this one's mark goes with
      // it, whether or not the store holds it.
      if (const auto at = row.queued.find(comment.id); at != row.queued.end()) {
        queue_->AddMark(at->second, std::move(mark));
        continue;
      }
      const bool has_mark = RV_TRY(GetIfPresent(store_, mark, snapshot_.get())).has_value();
      if (row.present.contains(comment.id)) {
        if (!has_mark) repaired_marks_.push_back(std::move(mark));
        continue;
      }
      if (has_mark) {
        row.marked.insert(comment.id);
        continue;
      }
      log_.Debugf("Missing comment %v with new ID %v will be added to marker %v", comment_id,
                  comment.id, occurrence);
      row.queued.emplace(comment.id, queue_->Queued());
      sql::Value created = RV_TRY(TimeValue(comment.create_ts));
      std::vector<std::string> marks;
      marks.push_back(std::move(mark));
      RV_TRY(queue_->Add(
          kInsertCommentStatement,
          {comment.id, occurrence, TextValue(comment.text), std::move(created),
           TextValue(comment.created_by), TextValue(comment.user_id)},
          Format("comment %v for occurrence %v", Quoted(comment_id), Quoted(occurrence)),
          std::move(marks)));
    }
    return {};
  }

  // A stored review, or nothing when the folder lacks it.
  Result<std::optional<GroupReview>> ReadReview(const std::string& occurrence) {
    const std::string key = keys_.Key(ReviewStoreKind::kStoredReview, occurrence);
    const std::optional<std::string> stored = RV_TRY(GetIfPresent(store_, key));
    if (!stored) return std::optional<GroupReview>();
    Result<GroupReview> review = UnpackReview(*stored);
    if (!review)
      return Fail(Errorf("cannot unpack review: key %v: %w", Quoted(key), review.error()));
    return std::optional<GroupReview>(*std::move(review));
  }

  // The review each warning group without an active review gets; the
  // groups' keys are those of group_index.
  Result<std::vector<GroupChoice>> ChooseGroups(
      std::unordered_map<std::string, size_t>& group_index) {
    step_ = "reading reviews";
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
      const std::optional<GroupReview> review = RV_TRY(ReadReview(choice.occurrence_id));
      if (!review) continue;
      const GroupReview& r = *review;
      const auto [invariant, container] = SplitGroupKey(*choice.group);
      log_.Debugf("Inserting missing review %v for marker %v", r, choice.occurrence_id);
      sql::Value created = RV_TRY(TimeValue(r.create_ts));
      RV_TRY(queue_->Add(kInsertReviewStatement,
                         {std::string(invariant), std::string(container), r.created_from,
                          TextValue(r.status), TextValue(r.severity), TextValue(r.action),
                          TextValue(r.created_by), std::move(created), TextValue(r.cr_by_id)},
                         "review for occurrence " + Quoted(choice.occurrence_id)));
      ++restored_reviews_;
    }
    if (Result<void> sent = queue_->Send(); !sent)
      return Fail(Errorf("failed to send update: %w", sent.error()));
    return {};
  }

  const Context& ctx_;
  const MigratorConfig& config_;
  const TrovirLogger& log_;
  std::string_view& step_;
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
};

}  // namespace

// The store a run works on: the folder's, which the run opened and closes,
// or the one the migrator was given, which the run leaves open.
class RunStore {
 public:
  explicit RunStore(std::unique_ptr<Store> owned,
                    LogRecovery recovery = LogRecovery::kUpToTheDamage)
      : owned_(std::move(owned)), store_(owned_.get()), recovery_(recovery) {}
  explicit RunStore(Store* given) : store_(given) {}
  Store* get() const { return store_; }
  Store* operator->() const { return store_; }
  Store& operator*() const { return *store_; }
  // True for the folder's store, false for a given one.
  bool Owned() const { return owned_ != nullptr; }
  // How the folder's log was replayed when the store was opened.
  LogRecovery Recovery() const { return recovery_; }
  // Closes the folder's store with its outcome; a given store stays open.
  Result<void> Close() { return owned_ ? owned_->Close() : Result<void>(); }

 private:
  std::unique_ptr<Store> owned_;
  Store* store_;
  LogRecovery recovery_ = LogRecovery::kUpToTheDamage;
};

Result<std::unique_ptr<sql::Database>> OpenPostgres(const Context& ctx, std::string_view url) {
  static const sql::SessionSetting kMaintenance[] = {{"statement_timeout", "0"},
                                                     {"idle_in_transaction_session_timeout", "0"}};
  return sql::OpenPostgres(ctx, url, kMaintenance);
}

MigratorOption WithPG(std::string url) {
  return [url = std::move(url)](MigratorConfig* c) { c->pg_url = url; };
}
MigratorOption WithOverwrite(bool overwrite) {
  return [overwrite](MigratorConfig* c) { c->overwrite = overwrite; };
}
MigratorOption WithMerge(bool merge) {
  return [merge](MigratorConfig* c) { c->merge = merge; };
}
MigratorOption WithConnector(Connector connector) {
  return [connector = std::move(connector)](MigratorConfig* c) { c->connector = connector; };
}
MigratorOption WithDatabase(sql::Database* database) {
  return [database](MigratorConfig* c) { c->database = database; };
}
MigratorOption WithStore(Store* store) {
  return [store](MigratorConfig* c) { c->store = store; };
}
MigratorOption WithKeyPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](MigratorConfig* c) { c->key_prefix = prefix; };
}
MigratorOption WithStoreFileSystem(std::shared_ptr<rocksdb::FileSystem> file_system) {
  return [file_system = std::move(file_system)](MigratorConfig* c) {
    c->store_file_system = file_system;
  };
}
MigratorOption WithCleanup(bool cleanup) {
  return [cleanup](MigratorConfig* c) { c->cleanup = cleanup; };
}
MigratorOption WithEnv(EnvLookup env) {
  return [env = std::move(env)](MigratorConfig* c) { c->env = env; };
}
MigratorOption WithProgress(std::chrono::steady_clock::duration interval, ProgressClock clock) {
  return [interval, clock = std::move(clock)](MigratorConfig* c) {
    c->progress_interval = interval;
    c->clock = clock;
  };
}

Migrator NewMigrator(const Context&, std::initializer_list<MigratorOption> options) {
  MigratorConfig config;
  for (const MigratorOption& option : options) option(&config);
  if (config.merge && config.overwrite) {
    GlobalLogger().Info("Merge strategy will be used");
    config.overwrite = false;
  }
  return Migrator(std::move(config));
}

bool Migrator::Disabled() const {
  const std::optional<std::string> value = config_.env("TROVIR_NO_REVIEW_SAVE");
  return value && ascii::EqualFold(*value, "true");
}

Result<RunStore> Migrator::OpenWriteDB(const std::string& folder) const {
  if (config_.store != nullptr) return RunStore(config_.store);
  return RunStore(
      RV_TRY(Store::Open(folder, {.error_if_exists = !config_.overwrite && !config_.merge,
                                  .create_if_missing = !config_.merge,
                                  .file_system = config_.store_file_system})));
}

Result<RunStore> Migrator::OpenReadDB(const std::string& folder) const {
  if (config_.store != nullptr) return RunStore(config_.store);
  SavedStore saved = RV_TRY(OpenSavedStore(folder, {.file_system = config_.store_file_system}));
  return RunStore(std::move(saved.store), saved.recovery);
}

Result<void> Migrator::CleanupKeys() {
  if (!config_.cleanup || config_.store == nullptr || config_.key_prefix.empty()) return {};
  // The space's keys begin with the prefix and "/": a bare prefix would also
  // take the keys of a longer prefix sharing the store ("tenant-2" under
  // "tenant").
  const KeySpace keys(config_.key_prefix);
  if (Result<void> deleted = config_.store->DeletePrefixed(keys.Head()); !deleted)
    return Fail(Errorf("failed to cleanup database: %w", deleted.error()));
  return config_.store->Flush();
}

Result<sql::Database*> Migrator::Connect(const Context& ctx) {
  if (config_.database != nullptr) return config_.database;
  if (!config_.connector) return Fail("failed to connect: no PostgreSQL client");
  owned_pool_ = RV_TRY(config_.connector(ctx, config_.pg_url));
  config_.database = owned_pool_.get();
  return config_.database;
}

Result<void> Migrator::Save(const Context& ctx, const std::string& folder) {
  if (Disabled()) return {};
  std::string_view step;
  Result<void> saved = SaveSteps(ctx, folder, step);
  if (!saved) return Fail(AtStep(step, std::move(saved).error()));
  return saved;
}

Result<void> Migrator::RestoreMissing(const Context& ctx, const std::string& folder) {
  if (Disabled()) return {};
  std::string_view step;
  Result<void> restored = RestoreSteps(ctx, folder, step);
  // After the run has closed what it opened; a failed clean-up leaves the
  // keys to the caller.
  (void)CleanupKeys();
  if (!restored) return Fail(AtStep(step, std::move(restored).error()));
  return restored;
}

namespace {

// A save's phases on the store it writes; the store is closed at the end.
Result<void> RunSave(const Context& ctx, const MigratorConfig& config, sql::Database& db,
                     RunStore store, StartFrom start, std::string_view& step) {
  std::string buffer;
  buffer.reserve(1024);
  SaveRun run(ctx, config, GlobalLogger(), step, *store, buffer);
  RV_TRY(run.Begin(db, start));
  const uint64_t saved_reviews = RV_TRY(run.SaveReviews());
  RV_TRY(run.SaveComments(saved_reviews));
  RV_TRY(run.SaveRelations());
  RV_TRY(run.Finish());
  return store.Close();
}

// A save over the store in `real` (the folder `folder` names): the new
// store is written in the staging folder beside it, a merge's first from
// the earlier store's entries, and exchanged with the earlier one once
// complete, so that until then the earlier save stays as it was. The
// earlier store is removed last, through a name only this code makes; what
// a killed run leaves beside the folder the next save clears.
Result<void> SaveStaged(const Context& ctx, const MigratorConfig& config, sql::Database& db,
                        const std::string& folder, const std::string& real,
                        std::string_view& step) {
  const std::string staging = StagingFolder(real);
  RV_TRY(RemoveLeftovers(real));
  // Nobody else may read the new store before it takes the earlier one's
  // mode.
  if (::mkdir(staging.c_str(), 0700) != 0)
    return Fail(Errorf("cannot open DB: %w", SysError("mkdir", staging, errno)));
  Result<void> saved = [&]() -> Result<void> {
    Result<std::unique_ptr<Store>> made =
        Store::Open(staging, {.error_if_exists = true, .file_system = config.store_file_system});
    if (!made) return Fail(Errorf("cannot open DB: %w", made.error()));
    RunStore store(*std::move(made));
    // Marked first, so that a staging folder a killed run leaves is known
    // as a save's and cleared by the next one.
    step = "marking the save as started";
    RV_TRY(MarkSaveStarted(*store, KeySpace(), StartFrom::kStoreAsItIs));
    if (config.merge) {
      step = "copying the earlier save";
      Result<SavedStore> earlier = OpenSavedStore(real, {.file_system = config.store_file_system});
      if (!earlier) return Fail(Errorf("cannot open DB: %w", earlier.error()));
      PhaseProgress progress(config, GlobalLogger());
      RV_TRY(CopyReviewEntries(*earlier->store, *store, [&](uint64_t copied) {
        progress.Tick(
            [&] { return Format("Saving: %v entries of the earlier save copied", copied); });
      }));
      RV_TRY(earlier->store->Close());
    }
    return RunSave(ctx, config, db, std::move(store), StartFrom::kStoreAsItIs, step);
  }();
  if (saved) saved = CopyModeAndOwner(real, staging);
  // Room for two stores is needed while the new one is written.
  bool say_kept = !saved && IsKvNoSpace(saved.error());
  if (saved) {
    step = "putting the new save in place";
    saved = ExchangeFolders(real, staging);
    say_kept = !saved;
  }
  if (!saved) {
    (void)DiscardStoreFolder(staging, real);
    if (say_kept) return Fail(Errorf("%w; the earlier save in %v is kept", saved.error(), folder));
    return saved;
  }
  step = {};
  // Until the exchange is on disk, a crash may bring the earlier names
  // back: the earlier store stays, and the next save removes it.
  if (Result<void> synced = SyncParent(real); !synced) {
    GlobalLogger().Warnf("the new save is in place, the earlier one kept in %v: %v", staging,
                         synced.error());
    return {};
  }
  if (Result<void> removed = DiscardStoreFolder(staging, real); !removed)
    GlobalLogger().Warnf("the earlier save cannot be removed: %v", removed.error());
  return {};
}

}  // namespace

Result<void> Migrator::SaveSteps(const Context& ctx, const std::string& folder,
                                 std::string_view& step) {
  sql::Database* db = RV_TRY(Connect(ctx));
  // In place, a forced save empties the store it writes.
  const StartFrom in_place = config_.overwrite ? StartFrom::kEmptyStore : StartFrom::kStoreAsItIs;
  if (config_.store != nullptr)
    return RunSave(ctx, config_, *db, RunStore(config_.store), in_place, step);
  // A symlinked folder is replaced where it lies, beside its real path.
  const std::string real = ResolvedFolder(folder);
  const FolderLock lock = RV_TRY(FolderLock::Take(real, folder));
  // The store would be mixed into files of some other use.
  if (!config_.merge && IsForeignFolder(real))
    return Fail(Errorf("folder %v is not empty and holds no review store", folder));
  if ((config_.overwrite || config_.merge) && HoldsStore(real)) {
    // Another program's store is refused as its other files would be. The
    // keys are read as far as the log allows: a damaged earlier save is
    // still one that --force may replace.
    {
      Result<std::unique_ptr<Store>> earlier =
          Store::Open(real, {.create_if_missing = false,
                             .read_only = true,
                             .file_system = config_.store_file_system});
      if (!earlier) return Fail(Errorf("cannot open DB: %w", earlier.error()));
      if (!RV_TRY(HoldsOnlyReviewKeys(**earlier)))
        return Fail(Errorf("folder %v is not empty and holds no review store", folder));
    }
    const std::optional<std::string> why_not = WhyNotExchangeable(real);
    if (!why_not) return SaveStaged(ctx, config_, *db, folder, real, step);
    GlobalLogger().Warnf(
        "folder %v cannot be replaced as a whole (%v): the earlier save in it is not protected "
        "if this save fails",
        folder, *why_not);
  }
  Result<RunStore> opened = OpenWriteDB(folder);
  if (!opened) return Fail(Errorf("cannot open DB: %w", opened.error()));
  return RunSave(ctx, config_, *db, *std::move(opened), in_place, step);
}

Result<void> Migrator::RestoreSteps(const Context& ctx, const std::string& folder,
                                    std::string_view& step) {
  const TrovirLogger& log = GlobalLogger();
  sql::Database* db = RV_TRY(Connect(ctx));

  const std::string real = ResolvedFolder(folder);
  // A folder that is not there is refused by the open below; no lock file
  // is left beside a mistyped path.
  std::optional<FolderLock> lock;
  std::error_code ec;
  if (config_.store == nullptr && std::filesystem::exists(real, ec))
    lock.emplace(RV_TRY(FolderLock::Take(real, folder)));
  // Every check and every read goes through a read-only open, which
  // changes nothing in the folder; it is opened for writing only for the
  // marks, after the commit.
  Result<RunStore> opened = OpenReadDB(folder);
  if (!opened) return Fail(Errorf("cannot open DB: %w", opened.error()));
  RunStore store = *std::move(opened);
  RestoreRun run(ctx, config_, log, step, *db, *store);
  RV_TRY(run.ReadStore(folder));
  if (store.Owned() && ::access(real.c_str(), W_OK) != 0)
    return Fail(Errorf(
        "cannot restore from %v: the folder is read-only, and a restore writes its marks into it",
        folder));
  RV_TRY(run.Begin());
  RV_TRY(run.RestoreReviews());
  RV_TRY(run.RestoreComments());
  RV_TRY(run.Commit());
  if (!store.Owned()) {
    RV_TRY(run.WriteMarks(*store));
    return store->Flush();
  }
  // Past the commit every failure says that the database changes stand.
  run.ReleaseStore();
  if (Result<void> closed = store.Close(); !closed)
    return Fail(RestoreRun::MarksNotWritten(closed.error()));
  if (!run.HasMarks()) return {};
  Result<std::unique_ptr<Store>> writable =
      Store::Open(folder, {.create_if_missing = false,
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
