// Where an output the user names goes, resolved once (base/link_walk.h)
// and checked before any work is done: a run that cannot write its output
// is refused at its start, not after minutes of work. What the check of a
// run's files resolves (base/run_files.h) is handed to the output's
// opening (base/file_replacement.h) as a value, so the output goes into the
// folder resolved then, whatever is renamed or retargeted in between.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/link_walk.h"

namespace rv {

struct OutputTarget {
  enum class Kind {
    kDescriptor,  // a descriptor of the process, written through at its offset
    kInPlace,     // anything but a regular file (a device, a pipe): written as it is
    kFile,        // a regular file, or the name of a new one, to be replaced
  };
  Kind kind = Kind::kFile;
  int descriptor = -1;  // kDescriptor
  // kInPlace and kFile: the folder and the name (walk.target is what the
  // name held when it was resolved).
  LinkWalk walk;
  // What the output is to the run ("result file", "journal", ...), for
  // messages that set it beside another output; empty where no run named it.
  std::string role;
};

// Resolves the output `path` and checks that it can be written as a plain
// write would, failing with the kernel's reason, naming the path ("open
// <path>: <reason>"): a path the walk cannot resolve (WalkLinks' errors,
// as the kernel's open words them: "open <path>: Too many levels of
// symbolic links" for a loop of links); a
// descriptor the run cannot write through (OutputDescriptor); a folder
// where a file is to be ("Is a directory"); a new file in a folder that
// takes none (removed since, read-only); a file, device or pipe the user
// may not write, a file marked append-only or immutable ("Operation not
// permitted"); a socket ("No such device or address"); in a shared
// folder, a regular file or FIFO the kernel keeps from the run there
// (MayWriteInSharedFolder: "Permission denied"). Access is that of the
// effective user.
Result<OutputTarget> ResolveOutputTarget(const std::string& path);
// The same for a path already walked (WalkLinks(path) gave `walk`), so
// that one walk serves both the check of a run's files and the opening.
Result<OutputTarget> ResolveOutputTarget(const std::string& path, Result<LinkWalk> walk);

}  // namespace rv
