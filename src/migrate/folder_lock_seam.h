// For tests only: where a save or a restore can be stopped right after it
// took the lock of its store folder (migrate/folder_lock.h), so that a test
// retargets a link or moves a folder exactly there. Nothing in the program
// sets it.
#pragma once

#include <functional>
#include <string>

namespace rv::migrate {

struct FolderLockSeam {
  // Called with the folder as locked, right after both of its locks are
  // taken. Empty: nothing.
  std::function<void(const std::string& folder)> after_lock;
};

// Not thread-safe: set before any lock is taken.
void SetFolderLockSeamForTesting(FolderLockSeam seam);

}  // namespace rv::migrate
