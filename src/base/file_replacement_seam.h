// For tests only: where a file replacement (base/file_replacement.h) can be
// stopped at a chosen moment, so that a test sends a signal, swaps a folder
// or starts a second writer exactly there. Nothing in the program sets it.
#pragma once

#include <string>

namespace rv {

struct ReplacementSeam {
  // Called with each file made by name, right after it is made: the hidden
  // file (`name` in the folder open as `folder`), or the named file that
  // stands in for an unnamed one (AT_FDCWD and its path). Null: nothing.
  void (*after_create)(int folder, const std::string& name) = nullptr;
  // The unnamed file in TMPDIR is made by name, then unlinked, as where
  // the system cannot make an unnamed one.
  bool named_temp_file = false;
  // A copy over the file in place goes in pieces of this many bytes (0:
  // as large as the system takes), and this is called after the first.
  size_t copy_piece = 0;
  void (*after_first_copy_piece)() = nullptr;
  // Called at the commit, once the new content is complete and before it
  // takes the name (`name` in the folder open as `folder`): where a test
  // puts another file there.
  void (*before_commit)(int folder, const std::string& name) = nullptr;
  // The held folder makes no unnamed file (O_TMPFILE), as on a file system
  // without them.
  bool no_unnamed_in_folder = false;
  // How long a copy waits for a lock another process holds on the file
  // (or for a lease on it), in milliseconds (negative: as the program
  // waits).
  int lock_wait_ms = -1;
};

// Not thread-safe: set before any replacement starts.
void SetReplacementSeamForTesting(const ReplacementSeam& seam);

}  // namespace rv
