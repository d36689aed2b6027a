// The save: SaveRun reads the database's reviews, comments and relations
// into a store in one read-only transaction, written in place or, over an
// earlier save, in a staging folder exchanged with it once complete.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/folder_exchange.h"
#include "base/format.h"
#include "base/gzip_buffer.h"
#include "base/logger.h"
#include "base/uuid.h"
#include "migrate/folder_lock.h"
#include "migrate/migrator.h"
#include "migrate/records.h"
#include "migrate/run_parts.h"
#include "migrate/store.h"
#include "migrate/store_folder.h"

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

constexpr size_t kStoreBatchBytes = 1 << 20;  // a store batch is committed at this size

// A timestamp column, `column` as "table.column", of the review `review`
// where it is one. A time the server keeps but the store cannot hold
// (infinity, a year BC or past 9999) would otherwise end every save of the
// database with a scan error that says neither which value it is nor what
// to do about it.
Result<std::optional<Time>> ScanStoredTime(const sql::Rows& rows, int index,
                                           std::string_view column,
                                           std::optional<int64_t> review = std::nullopt) {
  Result<std::optional<Time>> t = sql::ScanOptionalTime(rows, index);
  if (t) return t;
  return Fail(Errorf(
      "%v%v is %v, which a save cannot keep (only times of the years 0001 to 9999): set it to such "
      "a time and save again",
      column, review ? Format(" of review %v", *review) : std::string(),
      QuotedExcerpt(rows.Column(index).value_or(""))));
}

// A NOT NULL timestamp column of a review.
Result<Time> ScanReviewTime(const sql::Rows& rows, int index, std::string_view column,
                            int64_t review) {
  std::optional<Time> t = RV_TRY(ScanStoredTime(rows, index, column, review));
  if (!t)
    return Fail(Errorf("sql: Scan error on column index %d: converting NULL to time is unsupported",
                       index));
  return *t;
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

// One save through its steps, in the order RunSave runs them, each
// returning its own outcome for RunSave to name: the store marked as
// written by an unfinished save, the read-only transaction begun, then
// reviews, comments and relations each read from the database into the
// store, then the commit and the mark of a finished save.
class SaveRun {
 public:
  SaveRun(const Context& ctx, const MigratorConfig& config, const TrovirLogger& log, Store& store)
      : ctx_(ctx), config_(config), log_(log), store_(store), keys_(config.key_prefix) {
    buffer_.reserve(1024);
  }

  Result<void> MarkStarted(StartFrom start) {
    RV_TRY(MarkSaveStarted(store_, keys_, start));
    // Shows the store as it was before this run wrote anything, so that a
    // comment stored by an earlier save keeps its value and identifier.
    if (config_.merge) before_ = store_.TakeSnapshot();
    return {};
  }

  Result<void> BeginTransaction(sql::Database& db) {
    tx_ = RV_TRY(db.Begin(
        ctx_, sql::TxOptions{.isolation = sql::Isolation::kRepeatableRead, .read_only = true}));
    guard_.emplace(tx_.get());
    return {};
  }

  // The reviews stored; their number.
  Result<uint64_t> SaveReviews() {
    log_.Info("Storing reviews");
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
        r.create_ts = RV_TRY(ScanReviewTime(rows, 6, "group_review.create_ts", r.id));
        r.created_by = RV_TRY(sql::ScanOptionalText(rows, 7));
        r.cr_by_id = RV_TRY(sql::ScanOptionalText(rows, 8));
        r.container = RV_TRY(sql::ScanText(rows, 9));
        return std::pair(std::move(occurrence), std::move(r));
      }();
      if (!scanned && read_occurrence)
        return Fail(Errorf("failed to scan group review of occurrence %v: %w",
                           QuotedExcerpt(*read_occurrence), scanned.error()));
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
    // A failed query ends the save with its cause: the server has aborted
    // the transaction, so the save could only go on to a commit that fails
    // without saying why, or leave every comment out of the folder.
    Result<std::unique_ptr<sql::Rows>> queried = tx_->Query(ctx_, kSaveCommentsQuery, {});
    if (!queried) return Fail(Errorf("failed to query comments: %w", queried.error()));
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
        c.create_ts = RV_TRY(ScanStoredTime(rows, 3, "comments.create_ts"));
        c.update_ts = RV_TRY(ScanStoredTime(rows, 4, "comments.update_ts"));
        c.created_by = RV_TRY(sql::ScanOptionalText(rows, 5));
        c.user_id = RV_TRY(sql::ScanOptionalText(rows, 6));
        return std::pair(std::move(id), std::move(c));
      }();
      if (!scanned && read_id)
        return Fail(Errorf("cannot scan comment %v: %w", QuotedExcerpt(*read_id), scanned.error()));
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
    log_.Infof("Stored %v comments", count);
    return {};
  }

  Result<void> SaveRelations() {
    log_.Info("Storing comment-marker relation");
    uint64_t relations = 0;
    // As for the comment query: a failure is the save's, with its cause.
    Result<std::unique_ptr<sql::Rows>> queried = tx_->Query(ctx_, kSaveRelationsQuery, {});
    if (!queried)
      return Fail(Errorf("failed to query comment-marker relations: %w", queried.error()));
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
    RV_TRY(batch_.CommitSynced());
    log_.Infof("Stored %v comment-marker relations", relations);
    return {};
  }

  Result<void> Commit() {
    log_.Info("Storing review information is completed");
    before_.reset();
    return guard_->Commit();
  }

  // Only a committed read is known to be whole; then nothing of the save
  // is left only in the store's log.
  Result<void> MarkComplete() {
    RV_TRY(store_.Put(keys_.Prefixed(kSaveCompleteKey), "\x01", Durability::kSynced));
    return store_.Flush();
  }

 private:
  const Context& ctx_;
  const MigratorConfig& config_;
  const TrovirLogger& log_;
  Store& store_;
  std::string buffer_;  // the compressed value of the record being stored
  const KeySpace keys_;
  std::unique_ptr<Snapshot> before_;
  SaveBatch batch_{&store_};
  std::unique_ptr<sql::Transaction> tx_;
  std::optional<RollbackUnlessCommitted> guard_;
};

// A save's steps on the store it writes, each naming its own error; the
// store is closed at the end, after the last step, so its error names none.
Result<void> RunSave(const Context& ctx, const MigratorConfig& config, sql::Database& db,
                     RunStore store, StartFrom start) {
  SaveRun run(ctx, config, GlobalLogger(), *store);
  RV_TRY(AtStep("marking the save as started", run.MarkStarted(start)));
  RV_TRY(AtStep("starting the transaction", run.BeginTransaction(db)));
  const uint64_t saved_reviews = RV_TRY(AtStep("reading reviews", run.SaveReviews()));
  RV_TRY(AtStep("reading comments", run.SaveComments(saved_reviews)));
  RV_TRY(AtStep("reading comment-marker relations", run.SaveRelations()));
  RV_TRY(AtStep("committing", run.Commit()));
  RV_TRY(AtStep("marking the save as complete", run.MarkComplete()));
  return store.Close();
}

// A merge's start in the staging store: the entries of the earlier save in
// the held folder, copied.
Result<void> CopyEarlierSave(const MigratorConfig& config, const HeldFolder& held, Store& into) {
  Result<SavedStore> earlier =
      OpenSavedStore(held.Store(), {.file_system = config.store_file_system});
  if (!earlier) return Fail(Errorf("cannot open DB: %w", earlier.error()));
  PhaseProgress progress(config, GlobalLogger());
  RV_TRY(CopyReviewEntries(*earlier->store, into, [&](uint64_t copied) {
    progress.Tick([&] { return Format("Saving: %v entries of the earlier save copied", copied); });
  }));
  return earlier->store->Close();
}

// The new store of a staged save, written whole in the folder `staging`.
Result<void> SaveIntoStaging(const Context& ctx, const MigratorConfig& config, sql::Database& db,
                             const std::string& staging, const HeldFolder& held) {
  Result<std::unique_ptr<Store>> made =
      Store::Open(staging, {.error_if_exists = true, .file_system = config.store_file_system});
  if (!made) return Fail(Errorf("cannot open DB: %w", made.error()));
  RunStore store(*std::move(made));
  // Marked first, so that a staging folder a killed run leaves is known
  // as a save's and cleared by the next one.
  RV_TRY(AtStep("marking the save as started",
                MarkSaveStarted(*store, KeySpace(), StartFrom::kStoreAsItIs)));
  if (config.merge)
    RV_TRY(AtStep("copying the earlier save", CopyEarlierSave(config, held, *store)));
  return RunSave(ctx, config, db, std::move(store), StartFrom::kStoreAsItIs);
}

// The warning of an earlier store that stays beside the new one. A file
// the user put into the folder while the save ran went with the earlier
// store into the folder being discarded, and kept it there: it is named
// with where it is now.
void WarnEarlierSaveKept(const std::string& folder, const HeldFolder& held, const Error& error) {
  const std::string removal = RemovalFolder(held.InParent());
  const Result<std::optional<std::string>> users = FirstForeignEntry(removal);
  if (users && *users) {
    GlobalLogger().Warnf(
        "the earlier save cannot be removed: %v, put into %v during the save, is now in %v with "
        "the earlier store: move it out; the next save removes the rest",
        Quote(**users), folder, held.Shown(removal));
    return;
  }
  GlobalLogger().Warnf("the earlier save cannot be removed: %v", held.Shown(error));
}

// A save over the store in the held folder (`folder` as given): the new
// store is written in the staging folder beside it, a merge's first from
// the earlier store's entries, and exchanged with the earlier one once
// complete, so that until then the earlier save stays as it was. The
// earlier store is removed last, through a name only this code makes; what
// a killed run leaves beside the folder the next save clears.
Result<void> SaveStaged(const Context& ctx, const MigratorConfig& config, sql::Database& db,
                        const std::string& folder, const HeldFolder& held) {
  const std::string& real = held.InParent();
  const std::string staging = StagingFolder(real);
  RV_TRY(RemoveLeftovers(real, [&](const std::string& w) { GlobalLogger().Warn(held.Shown(w)); }));
  // Until the exchange the earlier save is untouched, and every failure
  // says so.
  auto kept = [&](const Error& e) {
    return Fail(Errorf("%w; the earlier save in %v is kept", e, folder));
  };
  // Nobody else may read the new store before it takes the earlier one's
  // mode.
  if (::mkdir(staging.c_str(), 0700) != 0)
    return kept(Errorf("cannot open DB: %w", SysError("mkdir", staging, errno)));
  Result<void> saved = SaveIntoStaging(ctx, config, db, staging, held);
  if (saved) saved = CopyModeAndOwner(held.Store(), staging);
  if (saved) saved = AtStep("putting the new save in place", ExchangeFolders(real, staging));
  if (!saved) {
    (void)DiscardStoreFolder(staging, real);
    return kept(saved.error());
  }
  // Until the exchange is on disk, a crash may bring the earlier names
  // back: the earlier store stays, and the next save removes it.
  if (Result<void> synced = SyncParent(real); !synced) {
    GlobalLogger().Warnf("the new save is in place, the earlier one kept in %v: %v",
                         held.Shown(staging), held.Shown(synced.error()));
    return {};
  }
  if (Result<void> removed = DiscardStoreFolder(staging, real); !removed)
    WarnEarlierSaveKept(folder, held, removed.error());
  return {};
}

}  // namespace

Result<void> Migrator::SaveSteps(const Context& ctx, const std::string& folder) {
  sql::Database* db = RV_TRY(Connect(ctx));
  // In place, a forced save empties the store it writes.
  const StartFrom in_place = config_.overwrite ? StartFrom::kEmptyStore : StartFrom::kStoreAsItIs;
  if (config_.store != nullptr)
    return RunSave(ctx, config_, *db, RunStore(config_.store), in_place);
  // A symlinked folder is replaced where it lies, beside its real path.
  const std::string real = ResolvedFolder(folder);
  // A merge needs the folder's store: into a missing folder it fails at the
  // open below, and no lock file is left beside a mistyped path.
  std::optional<FolderLock> lock;
  if (!config_.merge || !NothingAt(real)) lock.emplace(RV_TRY(FolderLock::Take(real, folder)));
  // From here on the run knows the folder by what the lock holds, and its
  // messages name it as given.
  const HeldFolder held = HeldFolder::Of(lock ? &*lock : nullptr, folder, real);
  Result<void> saved = [&]() -> Result<void> {
    if (lock) RemoveExchangeTrials(held.InParent());
    // The store would be mixed into files of some other use.
    if (!config_.merge && IsForeignFolder(held.Store()))
      return Fail(Errorf("folder %v is not empty and holds no review store", folder));
    if ((config_.overwrite || config_.merge) && HoldsStore(held.Store())) {
      // The new store would take the folder's mode, and the earlier one,
      // moved beside it, could not be emptied: every later save would meet
      // it, and a restore refuses the new one.
      if (IsReadOnlyFolder(held.Store()))
        return Fail(Errorf(
            "cannot save into %v: the folder is read-only, and a save replaces the store in it: "
            "make it writable, then save again",
            folder));
      // Another program's store is refused as its other files would be. The
      // keys are read as far as the log allows, so an earlier save whose log
      // is damaged part way is still one to replace. A store that cannot be
      // read at all may be a damaged save or another program's store, which
      // its files do not tell apart: it is refused, for the user to judge.
      // A FIFO or folder of a store file's name is refused first, on its
      // own: the store itself may be sound, and is not to be removed for it.
      // It is worded as the store's open words it for any other run.
      if (Result<void> kinds = CheckStoreFileKinds(held.Store(), folder); !kinds)
        return Fail(Errorf("cannot open DB: %w", kinds.error()));
      Result<bool> review_store = [&]() -> Result<bool> {
        const std::unique_ptr<Store> earlier =
            RV_TRY(Store::Open(held.Store(), {.create_if_missing = false,
                                              .read_only = true,
                                              .file_system = config_.store_file_system}));
        return HoldsOnlyReviewKeys(*earlier);
      }();
      if (!review_store) {
        return Fail(Errorf(
            "cannot replace %v: the store in %v cannot be read (%w): it may be damaged or another "
            "program's; remove or move it, then save again",
            folder, folder, review_store.error()));
      }
      if (!*review_store)
        return Fail(Errorf("folder %v is not empty and holds no review store", folder));
      const std::optional<std::string> why_not = WhyNotExchangeable(held.InParent());
      if (!why_not) {
        // The user's own files kept in the folder would go with the earlier
        // store; in place they stay.
        if (const std::optional<std::string> foreign = RV_TRY(FirstForeignEntry(held.Store()))) {
          return Fail(
              Errorf("folder %v holds %v, which the store did not make: move it out of the folder",
                     folder, Quote(*foreign)));
        }
        return SaveStaged(ctx, config_, *db, folder, held);
      }
      GlobalLogger().Warnf(
          "folder %v cannot be replaced as a whole (%v): the earlier save in it is not protected "
          "if this save fails",
          folder, held.Shown(*why_not));
    }
    Result<RunStore> opened = OpenWriteDB(held.Store());
    if (!opened) return Fail(Errorf("cannot open DB: %w", opened.error()));
    return RunSave(ctx, config_, *db, *std::move(opened), in_place);
  }();
  if (!saved) return Fail(held.Shown(saved.error()));
  return {};
}

}  // namespace rv::migrate
