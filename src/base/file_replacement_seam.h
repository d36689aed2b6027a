// For tests only: where a file replacement (base/file_replacement.h) can be
// stopped right after it made a file by name, before anything else happens
// to that file, so that a test sends a signal exactly there. Nothing in the
// program sets it.
#pragma once

#include <string>

namespace rv {

struct CreateSeam {
  // Called with the path of each file made by name: the hidden file, or
  // the named file that stands in for an unnamed one. Null: nothing.
  void (*after_create)(const std::string& path) = nullptr;
  // The unnamed file in TMPDIR is made by name, then unlinked, as where
  // the system cannot make an unnamed one.
  bool named_temp_file = false;
};

// Not thread-safe: set before any replacement starts.
void SetCreateSeamForTesting(const CreateSeam& seam);

}  // namespace rv
