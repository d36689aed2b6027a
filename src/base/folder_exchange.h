// Replacing a folder as a whole: the new folder is built beside the old one
// and the two are exchanged in one step, so that a run that fails or is
// killed before the exchange leaves the old folder as it was, and one
// killed after it leaves the new one complete. A lock beside the folder
// keeps two such runs on one folder apart.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace rv {

// The folder `path` names with every symlink resolved, when it exists; the
// path as given otherwise. What is built beside a folder is built beside
// this one, on its file system.
std::string ResolvedFolder(const std::string& path);

// "<parent>/.<name>.<suffix>": a hidden name beside `path`.
std::string BesidePath(const std::string& path, const std::string& suffix);

// An exclusive lock on a folder, held until destroyed: an flock on the
// hidden file "<parent>/.<name>.lock" beside it, which stays when released.
// flock is taken on the open file itself, so a close of another descriptor
// of that file (as POSIX record locks would be) does not drop it.
class FolderLock {
 public:
  // Fails at once, without waiting, when another process holds the lock:
  // "folder %v is in use by another save or restore", the folder named as
  // `shown_as` (the path the user gave, say). Where the parent takes
  // no new file, the folder itself is locked; where there is neither (the
  // parent is missing), nothing is, and the run fails where it needs them.
  static Result<FolderLock> Take(const std::string& folder, const std::string& shown_as);
  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// Why `folder` cannot be exchanged with a folder made beside it, or
// nothing when it can: the parent must be writable (and, when sticky, the
// folder or the parent the running user's), the folder not a mount point
// (a bind mount included), and the file system able to exchange two names
// (tried on two empty folders beside it).
std::optional<std::string> WhyNotExchangeable(const std::string& folder);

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
