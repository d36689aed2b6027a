// The files one run of a command reads and writes, and the check that no
// file it writes is another file of the run.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace rv {

// One file a run reads or writes, by its role ("result file", "journal",
// "source file", ...).
struct RunFile {
  std::string role;
  std::string path;  // empty: standard output when `standard_output`, else not used
  bool written = false;
  bool standard_output = false;
};

// Refuses a run in which a file it writes is also another file of the run,
// so that nothing is overwritten that the run reads or writes elsewhere.
// Files are the same when they resolve to one path (link by link,
// base/link_walk.h: a file that does not exist yet, or that a dangling link
// names, by the path it would be created at, so links on the way are seen
// through) or are the same device and inode; standard output is the file
// descriptor 1 is open on, so "/dev/stdout" and a redirection to a named
// file match it. A character device that discards what is written
// (/dev/null) may be named for any number of outputs. Fails with "the %v %q
// and the %v %q are the same file", or, for a written file that leads to a
// descriptor it cannot be written through, with OutputDescriptor's error.
Result<void> CheckDistinctFiles(const std::vector<RunFile>& files);

}  // namespace rv
