// For tests only: what the link walk (base/link_walk.h) takes from the
// system to decide whether it may follow a link, or write an existing
// file, in a shared folder, so
// that a test stands for a setting or a user it cannot change. Nothing in
// the program sets it.
#pragma once

#include <sys/types.h>

#include <optional>

namespace rv {

struct LinkWalkSeam {
  // Stands for /proc/sys/fs/protected_symlinks reading 1 (true) or 0.
  std::optional<bool> protected_symlinks;
  // Stand for /proc/sys/fs/protected_regular and protected_fifos (0, 1, 2).
  std::optional<int> protected_regular;
  std::optional<int> protected_fifos;
  // Stands for the run's effective user.
  std::optional<uid_t> effective_user;
};

// Not thread-safe: set before any walk starts.
void SetLinkWalkSeamForTesting(const LinkWalkSeam& seam);

}  // namespace rv
