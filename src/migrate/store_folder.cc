#include "migrate/store_folder.h"

#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/folder_exchange.h"
#include "base/format.h"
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

namespace {

std::string RemovalFolder(const std::string& folder) { return BesidePath(folder, "removing"); }

Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Errorf("cannot remove %v: %v", path, ec.message()));
  return {};
}

}  // namespace

Result<void> DiscardStoreFolder(const std::string& path, const std::string& folder) {
  const std::string removal = RemovalFolder(folder);
  RV_TRY(RemoveAll(removal));
  if (::rename(path.c_str(), removal.c_str()) != 0)
    return Fail(Errorf("cannot remove %v: %v", path,
                       std::error_code(errno, std::generic_category()).message()));
  return RemoveAll(removal);
}

Result<void> RemoveLeftovers(const std::string& folder) {
  RV_TRY(RemoveAll(RemovalFolder(folder)));
  const std::string staging = StagingFolder(folder);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(staging, ec))) return {};
  auto refuse = [&](std::string_view why) {
    return Fail(
        Errorf("folder %v, left by an earlier save, %v: remove it or move it away", staging, why));
  };
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(staging, ec)))
    return refuse("is not a folder");
  if (HoldsStore(staging)) {
    Result<SavedStore> opened = OpenSavedStore(staging, {});
    if (!opened) return refuse(Format("cannot be opened (%v)", opened.error()));
    const Store& store = *opened->store;
    const bool started = store.Get(kSaveStartedKey).has_value();
    const bool empty = !RV_TRY(store.FirstKeyFrom("")).has_value();
    RV_TRY(opened->store->Close());
    if (!started && !empty) return refuse("holds a store that no save marked as its own");
  } else if (!HoldsOnlyStoreFiles(staging)) {
    return refuse("holds no review store");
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
