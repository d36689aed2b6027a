#include "migrate/store_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/folder_exchange.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/unique_fd.h"
#include "migrate/records.h"

namespace rv::migrate {
namespace {

constexpr size_t kCopyBatchBytes = 1 << 20;

bool IsSaveEntry(std::string_view key) { return key == kSaveStartedKey || key == kSaveCompleteKey; }

}  // namespace

Result<SavedStore> OpenSavedStore(const std::string& folder, const OpenOptions& base) {
  OpenOptions options = base;
  options.read_only = true;
  options.create_if_missing = false;
  options.log_recovery = LogRecovery::kTornTailDropped;
  std::unique_ptr<Store> store = RV_TRY(Store::Open(folder, options));
  for (std::string_view entry : {kSaveStartedKey, kSaveCompleteKey}) {
    Result<std::string> value = store->Get(entry);
    if (value) return SavedStore{std::move(store), LogRecovery::kTornTailDropped};
    if (!IsKvNotFound(value.error())) return Fail(value.error());
  }
  RV_TRY(store->Close());
  options.log_recovery = LogRecovery::kWhole;
  return SavedStore{RV_TRY(Store::Open(folder, options)), LogRecovery::kWhole};
}

Result<bool> HoldsOnlyReviewKeys(const Store& store) {
  // The allowed keys form six runs in key order: the two save entries, then
  // the four kinds' ranges. Each step seeks past one run.
  std::string from;
  while (true) {
    const std::optional<std::string> key = RV_TRY(store.FirstKeyFrom(from));
    if (!key) return true;
    if (IsSaveEntry(*key)) {
      from = *key + '\0';
      continue;
    }
    bool in_kind = false;
    for (ReviewStoreKind kind : {ReviewStoreKind::kStoredReview, ReviewStoreKind::kStoredComment,
                                 ReviewStoreKind::kRelation, ReviewStoreKind::kRestoredMark}) {
      // Only the kind's own keys: kind and "/" first ("\x01z" is not one).
      const std::string begin = KindRange(kind).begin;
      const std::string end = *PrefixEnd(begin);
      if (*key >= begin && *key < end) {
        from = end;
        in_kind = true;
        break;
      }
    }
    if (!in_kind) return false;
  }
}

std::string StagingFolder(const std::string& folder) { return BesidePath(folder, "saving"); }

std::string RemovalFolder(const std::string& folder) { return BesidePath(folder, "removing"); }

namespace {

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// A folder a save left beside the store, opened without following a link:
// what is checked is what is walked and removed, even where the name is
// swapped for a link between the two.
class LeftFolder {
 public:
  explicit LeftFolder(std::string path)
      : path_(std::move(path)),
        fd_(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)),
        open_error_(errno) {}

  // Why the folder is not one of the store's files alone, or nothing when
  // it is one; its entries are those read.
  Result<std::optional<std::string>> WhyNot() {
    // A link, a file or nothing at all in its place.
    if (!fd_.Valid() && (open_error_ == ELOOP || open_error_ == ENOTDIR || open_error_ == ENOENT))
      return std::optional<std::string>("is not a folder");
    if (!fd_.Valid())
      return Fail(Errorf("cannot read folder %v: %v", path_,
                         std::error_code(open_error_, std::generic_category()).message()));
    entries_ = RV_TRY(FolderEntries(fd_.Get(), path_));
    if (const std::optional<std::string> foreign = FirstForeignEntry(entries_))
      return std::optional<std::string>(
          Format("holds %v, which the store did not make", Quote(*foreign)));
    return std::optional<std::string>();
  }
  // Removes the store's files WhyNot read, through the folder's descriptor.
  // CURRENT goes first: a removal cut short leaves a folder that holds no
  // store, which the next save clears as it would a staging folder.
  Result<void> RemoveFiles() const {
    auto remove = [&](const std::string& name) -> Result<void> {
      if (::unlinkat(fd_.Get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return Fail(Errorf("cannot remove %v: %v", path_ + "/" + name,
                           std::error_code(errno, std::generic_category()).message()));
      return {};
    };
    constexpr std::string_view kCurrent = "CURRENT";
    for (const FolderEntry& entry : entries_)
      if (entry.name == kCurrent) RV_TRY(remove(entry.name));
    for (const FolderEntry& entry : entries_)
      if (entry.name != kCurrent) RV_TRY(remove(entry.name));
    return {};
  }

 private:
  std::string path_;
  UniqueFd fd_;
  int open_error_;
  std::vector<FolderEntry> entries_;
};

// Why `path` is not a folder of the store's files alone, or nothing when
// it is one.
Result<std::optional<std::string>> NotAStoreFolder(const std::string& path) {
  return LeftFolder(path).WhyNot();
}

// Removes a folder of the store's files: each file, then the folder. What
// else is there stays, and the removal fails naming it, so that nothing
// the user put in is lost with it.
Result<void> RemoveStoreFolder(const std::string& path) {
  LeftFolder left(path);
  if (const std::optional<std::string> why = RV_TRY(left.WhyNot()))
    return Fail(Errorf("cannot remove %v: it %v", path, *why));
  RV_TRY(left.RemoveFiles());
  // Only an empty folder goes: one put in its place since is left.
  if (::rmdir(path.c_str()) != 0)
    return Fail(Errorf("cannot remove %v: %v", path,
                       std::error_code(errno, std::generic_category()).message()));
  return {};
}

}  // namespace

Result<void> DiscardStoreFolder(const std::string& path, const std::string& folder) {
  const std::string removal = RemovalFolder(folder);
  if (Exists(removal)) {
    if (const std::optional<std::string> why = RV_TRY(NotAStoreFolder(removal)))
      return Fail(Errorf("cannot remove %v: it %v", removal, *why));
    // Where an earlier run's folder of the store's files that cannot be
    // emptied (read-only, say) keeps the name, this one is removed where it
    // is: CURRENT goes first, so that a run killed part way leaves no store
    // for the next to judge.
    if (!RemoveStoreFolder(removal)) return RemoveStoreFolder(path);
  }
  if (::rename(path.c_str(), removal.c_str()) != 0)
    return Fail(Errorf("cannot remove %v: %v", path,
                       std::error_code(errno, std::generic_category()).message()));
  return RemoveStoreFolder(removal);
}

Result<void> RemoveLeftovers(const std::string& folder,
                             const std::function<void(const std::string& warning)>& warn) {
  auto refuse = [](const std::string& left, std::string_view why) {
    return Fail(
        Errorf("folder %v, left by an earlier save, %v: remove it or move it away", left, why));
  };
  // Whatever store the folder being discarded holds goes, but only a
  // store's files.
  // One that cannot be emptied is the user's to mend; it blocks no save.
  const std::string removal = RemovalFolder(folder);
  if (Exists(removal)) {
    if (const std::optional<std::string> why = RV_TRY(NotAStoreFolder(removal)))
      return refuse(removal, *why);
    if (Result<void> removed = RemoveStoreFolder(removal); !removed) {
      const std::string kept = Format(
          "folder %v, left by an earlier save, cannot be emptied (%v): it is kept; make it "
          "writable and the next save removes it",
          removal, removed.error());
      if (warn) {
        warn(kept);
      } else {
        GlobalLogger().Warn(kept);
      }
    }
  }
  const std::string staging = StagingFolder(folder);
  if (!Exists(staging)) return {};
  if (const std::optional<std::string> why = RV_TRY(NotAStoreFolder(staging)))
    return refuse(staging, *why);
  if (HoldsStore(staging)) {
    Result<SavedStore> opened = OpenSavedStore(staging, {});
    if (!opened) return refuse(staging, Format("cannot be opened (%v)", opened.error()));
    const Store& store = *opened->store;
    const bool started = store.Get(kSaveStartedKey).has_value();
    const bool empty = !RV_TRY(store.FirstKeyFrom("")).has_value();
    RV_TRY(opened->store->Close());
    if (!started && !empty) return refuse(staging, "holds a store that no save marked as its own");
  }
  return DiscardStoreFolder(staging, folder);
}

Result<void> CopyReviewEntries(const Store& from, Store& to,
                               const std::function<void(uint64_t copied)>& progress) {
  WriteBatch batch;
  uint64_t copied = 0;
  auto write = [&]() -> Result<void> {
    RV_TRY(to.Write(batch, Durability::kBuffered));
    batch.Clear();
    progress(copied);
    return {};
  };
  auto copy = [&](std::string_view key, std::string_view value) -> Result<void> {
    if (IsSaveEntry(key)) return {};
    batch.Put(key, value);
    ++copied;
    if (batch.DataSize() < kCopyBatchBytes) return {};
    return write();
  };
  RV_TRY(from.ForEachEntry("", std::string(8, '\xff'), copy));
  if (batch.Count() > 0) RV_TRY(write());
  return {};
}

}  // namespace rv::migrate
