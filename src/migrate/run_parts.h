// What the save and the restore runs share, private to the migrate module
// (only its sources include it): the store folder held from the lock to the
// end, the store a run works on, the guard of its transaction, the naming
// of a step's error, the progress lines of a long phase and the rows of the
// relation query both read.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/unique_fd.h"
#include "migrate/folder_lock.h"
#include "migrate/migrator.h"
#include "migrate/store.h"
#include "sql/executor.h"

namespace rv::migrate {

// The store folder of a run, held from its lock to its end by the lock's
// descriptor of it and one of the folder above it (a folder has one
// parent, whatever path led to it). Everything the run does with the
// folder goes through the descriptors' names in /proc/self/fd: every open
// of its store by one name (the store library tells a store already open
// in the process by its name), every look into it, and what is made beside
// it or exchanged with it, in the held parent. So a link or a name
// retargeted meanwhile leads the run nowhere else: the kernel resolves
// such a name to the folder held, and puts every file made through it
// there, also once the folder is renamed.
class HeldFolder {
 public:
  // The folder the lock holds, `given` as the user gave it and `real` as
  // it was resolved before the lock. Where the lock holds no folder (none
  // was there yet, or it could not be opened), nothing is held: the names
  // are the paths themselves, and the store makes the folder where it
  // opens it.
  static HeldFolder Of(const FolderLock* lock, const std::string& given, const std::string& real);

  // The one name the run opens the store by: "/proc/self/fd/N".
  const std::string& Store() const { return store_; }
  // The folder by its name in the held parent ("/proc/self/fd/P/NAME"):
  // what is made beside it (BesidePath) is made in that parent.
  const std::string& InParent() const { return in_parent_; }
  // The text, and the error with its causes, with the descriptors' names
  // worded back: the folder's as the user gave it, the parent's as it was
  // resolved.
  std::string Shown(std::string_view text) const;
  Error Shown(const Error& error) const;

 private:
  HeldFolder(std::string store, std::string in_parent, std::string given)
      : store_(std::move(store)), in_parent_(std::move(in_parent)), given_(std::move(given)) {}
  std::string store_, in_parent_, given_;
  UniqueFd parent_;
  std::string parent_shown_;
};

// The store a run works on: the folder's, which the run opened and closes,
// or the one the migrator was given, which the run leaves open.
class RunStore {
 public:
  explicit RunStore(std::unique_ptr<Store> owned,
                    LogRecovery recovery = LogRecovery::kUpToTheDamage)
      : owned_(std::move(owned)), store_(owned_.get()), recovery_(recovery) {}
  explicit RunStore(Store* given) : store_(given) {}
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

// True when nothing is at `path` (a dangling link included): a run that
// needs a store there takes no lock and leaves no lock file beside a
// mistyped path. A path through a file ("F/", "F/G") is something, for the
// lock to refuse as no folder.
bool NothingAt(const std::string& path);

// True when the run may not write into the folder at `path`: read-only
// media, or no write permission for the running user (root writes a
// folder of any mode).
bool IsReadOnlyFolder(const std::string& path);

// A lost connection's or a full disk's error named by the step that was
// running ("<step>: "); any other error unchanged. A step's error is named
// once, where the step is run: the run ends with it.
Error AtStep(std::string_view step, Error e);
template <typename T>
Result<T> AtStep(std::string_view step, Result<T> done) {
  if (!done) return Fail(AtStep(step, std::move(done).error()));
  return done;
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

// One row of a relation query: the group's comment ids and its occurrence
// ids (nothing for NULL), or nothing after the last row.
using RelationRow =
    std::pair<std::optional<std::vector<std::string>>, std::optional<std::vector<std::string>>>;
Result<std::optional<RelationRow>> NextRelationRow(sql::Rows& rows);

}  // namespace rv::migrate
