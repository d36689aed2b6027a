// Replacing a folder as a whole: the new folder is built beside the old one
// and the two are exchanged in one step, so that a run that fails or is
// killed before the exchange leaves the old folder as it was, and one
// killed after it leaves the new one complete. A lock beside the folder
// keeps two such runs on one folder apart.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace rv {

// The folder `path` names with every symlink resolved, when it exists; the
// path as given otherwise. What is built beside a folder is built beside
// this one, on its file system.
std::string ResolvedFolder(const std::string& path);

// "<parent>/.<name>.<suffix>": a hidden name beside `path`.
std::string BesidePath(const std::string& path, const std::string& suffix);

// An exclusive lock on a folder, held until destroyed: an flock on the
// folder's own descriptor and one on the hidden file "<parent>/.<name>.lock"
// beside it, which stays when released. flock is taken on the open file
// itself, so a close of another descriptor of that file (as POSIX record
// locks would be) does not drop it.
//
// Each run takes both locks wherever it can open their files, the lock
// file for reading only where it may not write it: a run that cannot open
// another user's lock file, or make one in a parent it may not write,
// still meets every other run on the folder's descriptor, and a save into
// a folder not made yet meets the others on the lock file.
class FolderLock {
 public:
  // Fails at once, without waiting, when another process holds the lock:
  // "folder %v is in use by another save or restore", the folder named as
  // `shown_as` (the path the user gave, say); and when neither the folder
  // nor the lock file can be opened, so that no run goes on unlocked.
  // Where the parent is missing there is nothing to lock (no run can make
  // the folder there): nothing is, and the run fails where it needs them.
  // The folder is opened first, following links: a path that leads to
  // anything but a folder (a file, a link to one, a FIFO) is refused with
  // "%v is not a folder" before any lock file is made.
  // The lock file is opened without following a link and without waiting
  // (a FIFO): anything in its place but a regular file (a link, dangling
  // or not, a FIFO, a folder) is refused, untouched, with "folder %v cannot
  // be locked against other saves and restores: lock file %v is not a
  // regular file". The folder itself may be a link.
  static Result<FolderLock> Take(const std::string& folder, const std::string& shown_as);
  FolderLock(FolderLock&& other) noexcept
      : lock_file_(std::exchange(other.lock_file_, -1)),
        folder_(std::exchange(other.folder_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  FolderLock(int lock_file, int folder) : lock_file_(lock_file), folder_(folder) {}
  int lock_file_;  // -1 where there is none
  int folder_;
};

// Why `folder` cannot be exchanged with a folder made beside it, or
// nothing when it can: the parent must be writable (and, when sticky, the
// folder or the parent the running user's), the folder not a mount point
// (a bind mount included), and the file system able to exchange two names
// (tried on two empty folders beside it, of names made for the trial and
// removed with rmdir alone).
std::optional<std::string> WhyNotExchangeable(const std::string& folder);

// Removes the trial folders of WhyNotExchangeable that a killed run left
// beside `folder` (".<name>.exchange-" and six characters), where they are
// empty: with rmdir alone, so that nothing put in one is lost. Called
// while holding the folder's FolderLock, so that no running trial is
// taken; what cannot be removed stays, silently.
void RemoveExchangeTrials(const std::string& folder);

// Gives `to` the permission bits of `from`, and its owner and group where
// the process may set them (silently kept otherwise), to `to` and every
// file in it.
Result<void> CopyModeAndOwner(const std::string& from, const std::string& to);

// Exchanges the two names in one step (renameat2 RENAME_EXCHANGE; both must
// exist, in one parent folder). SyncParent then makes the exchange outlive
// a crash.
Result<void> ExchangeFolders(const std::string& a, const std::string& b);
// Syncs the folder that holds `path`.
Result<void> SyncParent(const std::string& path);

}  // namespace rv
