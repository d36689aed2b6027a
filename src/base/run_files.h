// The files one run of a command reads and writes, and the check that no
// file it writes is another file of the run.
#pragma once

#include <functional>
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
  // Written by appending to it (the log file): checked against the other
  // files, not resolved as an output that the run replaces.
  bool appended = false;
  // How the run words a refusal of this output, as the output's opening
  // words a failure to create it; unset: as it is.
  std::function<Error(const Error&)> refusal;
};

// Refuses a run in which a file it writes is also another file of the run,
// so that nothing is overwritten that the run reads or writes elsewhere.
// Files are the same when they are one device and inode, each resolved
// link by link (base/link_walk.h); one that does not exist yet, or that a
// dangling link names, is known by its folder and name, so links and bind
// mounts on the way are seen through. A descriptor of the process is that
// descriptor, and what it holds. Standard output is the file descriptor 1
// is open on, so "/dev/stdout" and a redirection to a named file match it.
// A character device that discards what is written (/dev/null) may be
// named for any number of outputs. A path the walk cannot resolve is left
// to its open. Fails with "the %v %q and the %v %q are the same file", or,
// for a written file that leads to a descriptor it cannot be written
// through, with OutputDescriptor's error.
Result<void> CheckDistinctFiles(const std::vector<RunFile>& files);

// Resolves every output of the run that it replaces (written, not
// appended, named) as its opening will (ResolveOutputTarget in
// base/output_target.h), so that a run that cannot write one is refused
// before its work, with that function's error worded by the file's
// `refusal`; and keeps each target for the output's opening
// (KeepOutputTarget), so that the output goes where it was resolved now.
Result<void> ResolveRunFiles(const std::vector<RunFile>& files);

}  // namespace rv
