// What a save and a restore do with a store folder beyond its entries:
// open a saved store without changing a byte of it, tell a review store
// from another program's, clear what a killed save left beside it, and
// copy an earlier save's entries into the store that replaces it.
//
// A save over a folder that holds a store writes the new store in the
// staging folder beside it (StagingFolder) and exchanges the two once the
// new one is complete, so that until then the earlier save is there for a
// restore (see Migrator::Save).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "migrate/store.h"

namespace rv::migrate {

// A saved store opened for reading only: nothing in the folder changes.
struct SavedStore {
  std::unique_ptr<Store> store;
  // How its log was replayed; a later writable open of the folder uses the
  // same.
  LogRecovery recovery;
};

// Opens the store in folder for reading only. The log's torn last record
// is dropped (a kill or a full disk cuts the last write short) where the
// folder records its save's start or end: the save writes "complete" after
// everything it vouches for, so a record lost from the tail can only take
// "complete" with it, never leave it vouching for entries that are gone.
// A store that records neither (written before saves did) is replayed
// whole or not at all. The store's errors come back unchanged.
Result<SavedStore> OpenSavedStore(const std::string& folder, const OpenOptions& base);

// True when every key of the store is a key of the four kinds or one of
// the two save entries: the store is a review store, not another
// program's.
Result<bool> HoldsOnlyReviewKeys(const Store& store);

// The folder beside `folder` that a save over it writes its new store in.
std::string StagingFolder(const std::string& folder);
// The folder beside `folder` that DiscardStoreFolder passes a store through.
std::string RemovalFolder(const std::string& folder);

// Removes a store folder of a save's (the earlier store after the
// exchange, or a failed new one): renamed first to a name beside `folder`
// that only this code makes, so that a run killed while removing it leaves
// nothing the next run must judge. Only the store's files are removed
// (IsStoreFile), through the folder's own descriptor opened without
// following a link, so that a name swapped for a link in between does not
// lead the removal elsewhere: a folder that holds anything else is left,
// and the removal fails naming it. Where that name is held by a folder an
// earlier run could not empty, `path` is removed where it is instead.
Result<void> DiscardStoreFolder(const std::string& path, const std::string& folder);

// Removes what a killed save left beside `folder`, where it holds the
// store's files alone: the folder being discarded, whatever store it
// holds, and the staging folder where it is a save's: empty, holding files
// a store makes but no store yet, or a store that is empty or holds the
// save's started entry. Anything else in either's place (a file, a user's
// file inside) is refused with a message that names it, and left. A folder
// being discarded that holds the store's files alone but cannot be emptied
// (read-only) is kept with a warning: "folder %v, left by an earlier save,
// cannot be emptied (%v): it is kept; make it writable and the next save
// removes it", given to `warn` (by default logged as a warning).
Result<void> RemoveLeftovers(const std::string& folder,
                             const std::function<void(const std::string& warning)>& warn = {});

// Copies every entry of `from` but the two save entries into `to`, in
// batches; `progress` is called after each batch with the entries copied.
Result<void> CopyReviewEntries(const Store& from, Store& to,
                               const std::function<void(uint64_t copied)>& progress);

}  // namespace rv::migrate
