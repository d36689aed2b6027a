// Where a path leads, resolved part by part from descriptors as the kernel
// resolves it, and whether it leads to a descriptor of this process by one
// of that descriptor's names. The one resolution that the output files
// (base/output_target.h, base/file_replacement.h), the inputs
// (OpenFileReader in base/io.h) and the check of a run's files
// (base/run_files.h) share, so that the three never disagree about a path.
//
// The walk holds each folder it reaches open (O_PATH), never a joined text:
// it has no limit on the length of the working folder or of the path, it
// ends in the folder the kernel would reach even when a link on the way is
// retargeted later, and a link of /proc that names an object rather than a
// path (/proc/P/root, /proc/P/cwd, /proc/P/fd/N of another process) is
// followed by opening it, into another mount namespace if that is where it
// leads. The names of this process's own descriptors (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, ...) are told by the text of the parts
// walked, before any link of /proc is opened: opened, /dev/stdout would be
// the file behind descriptor 1, not the descriptor. Where the text no
// longer tells (/proc/self/../self/fd/1, a second mount of /proc, another
// thread's folder), a link N of /proc that leads to the very object this
// process holds as descriptor N is that descriptor.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace rv {

struct LinkWalk {
  // The folder that holds the last part, open with O_PATH. Not valid when
  // `descriptor` is set.
  UniqueFd folder;
  // The last part as it stands in `folder`: no symlink, unless
  // `names_object`; "." where the path ends in the folder itself ("/",
  // "sub/.." and the like).
  std::string name;
  // `name` is a link of /proc that names an object (a file another process
  // holds): what it leads to is reached by opening it, not by its text.
  bool names_object = false;
  // What `name` is when it exists (for `names_object`, what it leads to).
  // A dangling link leads to a missing name: the file it would create.
  std::optional<struct stat> target;
  // The path ends in a slash, ".", or "..", as written or as a link's text
  // ("dirx/"): only a folder can stand there, so a file is not to be made.
  bool names_folder = false;
  // The descriptor of this process reached by one of its names: /dev/stdin,
  // /dev/stdout, /dev/stderr, /dev/fd/N, /proc/P/fd/N or /proc/P/task/T/fd/N
  // where P is this process (self, thread-self, its pid or /proc's name for
  // it), itself or through links, or a link N of /proc whatever its route
  // that leads to the object descriptor N holds. Its own link is not
  // followed: it names a file that the descriptor holds, which may have no
  // path at all. A descriptor's name counts only as the last part: before
  // more parts it is the folder the descriptor holds.
  std::optional<int> descriptor;
};

// Resolves `path` (relative to the working folder) part by part, at most 40
// links as the kernel follows. Where /proc/sys/fs/protected_symlinks reads
// anything but 0 (or cannot be read) it refuses, as the kernel does, to
// follow a link in a sticky folder that others may write unless the link is
// the effective user's or the folder owner's. Fails as the kernel's open would, naming
// the path, "open <path>: <reason>": where a folder on the way is missing
// (also before a "." or ".."), not a folder or not searchable, a name is
// too long, a link is refused ("Permission denied") or cannot be read,
// and past 40 links ("Too many levels of symbolic links"). The last part
// may be missing.
Result<LinkWalk> WalkLinks(const std::string& path);

// The kernel's rule for an open that may create (O_CREAT) and finds a file
// in a shared folder: where /proc/sys/fs/protected_regular (for a regular
// file) or protected_fifos (for a FIFO) reads 1, a sticky folder that
// others may write, or with 2 also one that its group may write, yields
// its file only to the effective user or to the folder's owner when the
// file is theirs, so that a neighbour's file planted under an output's name
// never receives the output. A setting that cannot be read counts as 2.
// Other kinds of file are not judged here (true).
bool MayWriteInSharedFolder(const struct stat& folder, const struct stat& file);

}  // namespace rv
