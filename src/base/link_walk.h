// Where a path leads once its symlinks are followed, one level at a time as
// the kernel follows them, and whether it leads to a descriptor of this
// process by one of that descriptor's names. The one resolution that the
// output files (base/file_replacement.h), the inputs (OpenFileReader in
// base/io.h) and the check of a run's files (base/run_files.h) share, so
// that the three never disagree about a path.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace rv {

struct LinkWalk {
  // The absolute path reached: every symlink met on the way replaced by
  // what it names, relative to the folder that holds it, "." and ".."
  // taken as the kernel takes them. Its last part, or a part before it,
  // may not exist: a dangling link leads to the file it would create. Not
  // set when `descriptor` is.
  std::string path;
  // The path ends in a slash (or "/."), as written or as a link's text
  // ("dirx/"): only a folder can stand there, so a file is not to be made.
  bool names_folder = false;
  // The descriptor of this process reached by one of its names: /dev/stdin,
  // /dev/stdout, /dev/stderr, /dev/fd/N, /proc/P/fd/N or /proc/P/task/T/fd/N
  // where P is this process (self, thread-self, its pid or /proc's name for
  // it), itself or through links. Its own link is not followed: it names a
  // file that the descriptor holds, which may have no path at all.
  std::optional<int> descriptor;
};

// Resolves `path` (relative to the working folder) link by link. A part
// that is missing or cannot be looked at is taken as it is written: the
// open of the path says what is wrong with it. Fails only on a loop, after
// 40 links as the kernel does: "resolve <path>: Too many levels of symbolic
// links"; or where a link cannot be read ("resolve <path>: <reason>").
Result<LinkWalk> WalkLinks(const std::string& path);

// The descriptor `fd` that an output named `path` leads to, to be written
// through as it is (base/io.h tells what the process found at start).
// Refused, naming the path, where it can only lose what is written: a
// standard descriptor found closed ("open /dev/stdout: standard output is
// closed"), one the process did not inherit, which the process opened
// itself, its log file say ("open /dev/fd/7: descriptor 7 was not open when
// the run started"), and one not open for writing ("open /dev/stdin:
// descriptor 0 is not open for writing").
Result<int> OutputDescriptor(const std::string& path, int fd);

}  // namespace rv
