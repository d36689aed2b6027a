// Output to a named file that leaves the file's earlier content in place
// until the new content is complete.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/interrupts.h"
#include "base/io.h"
#include "base/output_target.h"
#include "base/unique_fd.h"

namespace rv {

// What Commit does for a machine that stops: kSynced syncs the new file
// before it takes the path (a download: the earlier or the new file after a
// power loss); kUnsynced only renames, which is all a killed or failed
// process needs (results, journals, reports, lists: a run writes them again).
enum class CommitSync { kSynced, kUnsynced };

// Writes a file beside `path` (same folder, the hidden name
// ".NAME.<hex>.part") and renames it over `path` on Commit, so that a run
// that fails half-way leaves `path` as it was. The new file takes the mode
// and owner of the file it replaces, or `mode` less the umask when there is
// none. The path is resolved once (base/output_target.h, at the run's
// start where the check of its files resolved it) and its folder held open to
// the commit: the hidden file is made, renamed and removed there, so a
// folder renamed or a link on the way retargeted during the run does not
// move the output, and a link put in the file's place meanwhile is not
// followed. A symlink keeps pointing where it did: the file it leads to,
// link by link (base/link_walk.h), is replaced, and where a dangling link
// names no file yet, that file appears only complete, the same way. The
// hidden file is locked while it is written and removed on an interrupt
// (base/interrupts.h), which waits until it is entered for removal, so that
// no signal leaves it; one left by a killed run is removed by the next
// replacement of the same path, once nothing holds its lock.
//
// Where a rename would lose something, the complete content is copied over
// the file in place at Commit instead: a file with other hard links, with
// extended attributes or ACLs, or whose owner or group the new file cannot
// take, a rename the folder refuses (a sticky folder), and one over a mount
// point (a bind-mounted file, a container's volume file). A folder that
// takes no new file (a read-only folder holding a writable file, a name
// with no room for the hidden one's longer name) keeps the content in an
// unnamed file in TMPDIR until then. A file without write permission is
// refused, as a plain write would refuse it. The copy holds an exclusive
// flock on the file from its reservation to its cut, so two runs copying
// over one file write one after the other (the later one says in the log
// that it waits, and gives up after ten minutes with the file as the other
// left it); a file system without locks is copied over unlocked. The copy
// first reserves the room for the new content in the file (its size and
// bytes unchanged), so that a full disk or a file-size limit fails the
// commit with the file whole; then it overwrites the file from its start
// and cuts it to the new length. A file system that cannot reserve gets
// the plain copy: the file emptied, then written. A copy that fails
// half-way all the same (a copy-on-write file system that runs out, a read
// error) or is killed leaves a mix of both contents. A new file that the
// copy made and could not fill is removed ("...; no file was written").
//
// A path that names anything but a regular file (a device, a pipe, a
// symlink to one) cannot be replaced: it is written in place, as a plain
// file writer would, and Commit only closes it. A path that leads, link by
// link (base/link_walk.h), to a descriptor of the process, by /dev/stdout,
// /dev/fd/N or /proc/.../fd/N, is written through that descriptor at its
// offset, as the implicit standard output is: nothing is opened, replaced,
// cut, reserved or synced, so a file given as ">> f" is appended to and one
// given as "> f" keeps what is already in it. Such a path is refused where
// the descriptor would lose what is written (OutputDescriptor): a standard
// stream found closed at start, which holds /dev/null, with that stream's
// error; a descriptor the process did not inherit or that is not open for
// writing.
class FileReplacement {
 public:
  // Creates the new file (or opens the device) for `path`, in `target`
  // where the run resolved it before its work (base/run_files.h), else in
  // one resolved now. A failure leaves nothing behind; its message names
  // the path (ResolveOutputTarget's refusals among them).
  static Result<std::unique_ptr<FileReplacement>> Create(
      const std::string& path, int mode, CommitSync sync,
      std::optional<OutputTarget> target = std::nullopt);
  // Removes the new file unless Commit put it in place; a device is closed.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  ByteWriter& Writer() { return *writer_; }
  // Flushes and closes the new file and puts it in the path's place. On
  // failure the new file is removed and the path is untouched (but for a
  // copy in place that fails half-way once it began to overwrite). Once
  // only.
  Result<void> Commit();

 private:
  enum class Placing { kInPlace, kRename, kCopy };
  FileReplacement() = default;
  // Makes the hidden file `.NAME.<hex>.part` in the folder (fd_, temp_)
  // and enters it for removal; 0, or the error number of a folder that
  // takes no new file there (EACCES, EPERM, EROFS, ENAMETOOLONG), with
  // nothing made.
  Result<int> CreateHidden(int mode);
  // `hold` holds off interrupts, but while it waits for another writer.
  Result<void> CopyOver(std::unique_lock<std::mutex>& hold);
  // The file copied over, opened for writing; made (O_EXCL) where there is
  // none, `made` then set. -1 with errno on failure.
  int OpenForCopy(bool* made);
  void Release();

  std::unique_ptr<ByteWriter> writer_;
  Placing placing_ = Placing::kInPlace;
  CommitSync sync_ = CommitSync::kSynced;
  int fd_ = -1;                // the new content, or the file written in place
  std::string shown_;          // the path as the caller named it, for messages
  UniqueFd folder_;            // the folder of the file put in place
  std::string name_;           // its name there
  bool names_object_ = false;  // the name is a link of /proc, opened through
  std::string temp_;           // the hidden file's name in the folder; empty when none
  int create_mode_ = 0;        // of a target that a copy must create
  std::optional<RemovedOnInterrupt> removed_on_interrupt_;
  bool done_ = false;
};

}  // namespace rv
