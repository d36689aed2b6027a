// The lock that keeps two saves or restores on one store folder apart: a
// run holds it from before its first look at the folder to its end, and a
// second run on the folder is refused at once rather than made to wait.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"

namespace rv::migrate {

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
  // anything but a folder (a file, a link to one, a FIFO, a file with a
  // slash after it or a name under it) is refused with "%v is not a
  // folder" before any lock file is made.
  // The lock file is opened without following a link and without waiting
  // (a FIFO): anything in its place but a regular file (a link, dangling
  // or not, a FIFO, a folder) is refused, untouched, with "folder %v cannot
  // be locked against other saves and restores: lock file %v is not a
  // regular file". The folder itself may be a link.
  static Result<FolderLock> Take(const std::string& folder, const std::string& shown_as);

  // The folder's own descriptor, held as long as the lock (opened
  // following links, read-only); -1 where the folder could not be opened
  // (not there yet, say), and the lock file alone is held.
  int FolderDescriptor() const { return folder_.Get(); }

 private:
  FolderLock(UniqueFd lock_file, UniqueFd folder)
      : lock_file_(std::move(lock_file)), folder_(std::move(folder)) {}
  UniqueFd lock_file_;  // none where there is none
  UniqueFd folder_;
};

}  // namespace rv::migrate
