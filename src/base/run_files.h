// The files one run of a command reads and writes, each walked once: the
// check that no file it writes is another file of the run, the refusal of
// outputs it cannot write, and the outputs' targets handed to their
// openings.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/link_walk.h"
#include "base/output_target.h"

namespace rv {

// One file a run reads or writes, by its role ("result file", "journal",
// "source file", ...).
struct RunFile {
  std::string role;
  std::string path;  // empty: standard output when `standard_output`, else not used
  bool written = false;
  bool standard_output = false;
  // Written by appending to it (the log file): checked against the other
  // files and, where it names a descriptor, as an output is, but not
  // resolved as an output that the run replaces.
  bool appended = false;
  // How the run words a refusal of this output, as the output's opening
  // words a failure to create it; unset: as it is.
  std::function<Error(const Error&)> refusal;
};

// One file of a run and where its path leads, walked once (base/link_walk.h)
// before the run opens anything, so that the check below, the refusals
// and the opening all judge the one walk.
struct WalkedRunFile {
  RunFile file;
  // None for an empty path; else the walk, or why it failed.
  std::optional<Result<LinkWalk>> walk;
};
std::vector<WalkedRunFile> WalkRunFiles(std::vector<RunFile> files);

// Refuses a run in which a file it writes is also another file of the run,
// so that nothing is overwritten that the run reads or writes elsewhere.
// Files are the same when they are one device and inode, each resolved
// link by link; one that does not exist yet, or that a dangling link
// names, is known by its folder and name, so links and bind mounts on the
// way are seen through. A descriptor of the process is that descriptor,
// and what it holds. Standard output is the file descriptor 1 is open on,
// so "/dev/stdout" and a redirection to a named file match it. A character
// device that discards what is written (/dev/null) may be named for any
// number of outputs. A path whose walk failed is left to the refusals of
// ResolveRunFiles. Fails with "the %v %q and the %v %q are the same file",
// or, for a written file (an output or the log file) that leads to a
// descriptor it cannot be written through, with OutputDescriptor's error
// worded by the file's `refusal`.
Result<void> CheckDistinctFiles(const std::vector<WalkedRunFile>& files);
// The same, walking the files first.
Result<void> CheckDistinctFiles(const std::vector<RunFile>& files);

// The outputs a run resolved before its work, each handed once to its
// opening: the command that holds this value passes it down to where the
// output is opened (in its Context, WithRunOutputs), so the output goes
// where the check resolved it and nothing walks its path again.
// Thread-safe.
class RunOutputs {
 public:
  // The target resolved for the output named `path`, handed over once.
  // Fails where the run resolved no such output: an opening whose path is
  // not the one its command checked, which would otherwise go unchecked
  // ("open %s: the run did not check this output before its work").
  Result<OutputTarget> Take(const std::string& path);
  void Add(const std::string& path, OutputTarget target);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, OutputTarget>> targets_;
};

// Resolves every output of the run that it replaces (written, not
// appended, named) from its walk (ResolveOutputTarget in
// base/output_target.h), so that a run that cannot write one is refused
// before its work, with that function's error worded by the file's
// `refusal`; the targets are then the run's, for the outputs' openings.
Result<std::shared_ptr<RunOutputs>> ResolveRunFiles(std::vector<WalkedRunFile> files);
// The same, walking the files first.
Result<std::shared_ptr<RunOutputs>> ResolveRunFiles(const std::vector<RunFile>& files);

// A context that carries the run's outputs down the calls of its command,
// and the outputs a context carries (null: none, as outside a run).
Context WithRunOutputs(const Context& ctx, std::shared_ptr<RunOutputs> outputs);
RunOutputs* RunOutputsOf(const Context& ctx);

}  // namespace rv
