// Output to a named file that leaves the file's earlier content in place
// until the new content is complete.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
// replacement of the same path, once nothing holds its lock. One the
// folder keeps all the same is said in the log as a warning.
//
// How the name is written is decided by what it holds at Create, not at
// the start (a pipe then may be a file now), and what it holds is judged
// at Create and again at the commit, without opening it: in a shared
// folder, a file or FIFO the kernel keeps from an open that may create
// (MayWriteInSharedFolder in base/link_walk.h) is refused, "open <path>:
// Permission denied" (at the commit with "; the earlier file is kept"), so
// that a neighbour's file planted under the output's name neither receives
// the result nor hands it its owner. A name that held nothing at the start
// is taken at the commit only while still free (RENAME_NOREPLACE where the
// file system has it); where it now leads to a file this process committed
// for another output (two names a folder takes as one, as one that folds
// case does) it is refused as "the ROLE "A" and the ROLE "B" are the same
// file", the other output kept.
//
// A folder marked append-only keeps every name made in it, so the content
// is made unnamed in the folder (O_TMPFILE) instead of in a hidden file: a
// new file is linked in whole at the commit, as it is where the name leaves
// no room for the hidden one's longer name, and an existing one gets its
// content copied over it from the unnamed file. On a file system without
// unnamed files the hidden file is made there all the same; the folder
// refuses its rename, so its content is copied over the name (which the
// copy makes where it is new), and it stays beside the output: a run that
// commits or fails says so in the log as a warning, one ended by a signal
// leaves it unsaid, and no later run can remove it.
//
// Content that waits unnamed (in the folder or, below, in TMPDIR) and
// cannot be written whole (a full disk) fails with "write <path>: <reason>"
// and what the name holds then: "; the earlier file is kept", or "; no file
// was written" for a name that was new; nothing was named.
//
// Where a rename would lose something, the complete content is copied over
// the file in place at Commit instead: a file with other hard links, with
// extended attributes or ACLs, or whose owner or group the new file cannot
// take, a rename the folder refuses (a sticky folder), and one over a mount
// point (a bind-mounted file, a container's volume file). A folder that
// takes no new file (a read-only folder holding a writable file, a name
// with no room for the hidden one's longer name on a file system without
// unnamed files) keeps the content in an unnamed file in TMPDIR until
// then; where that fails too, the refusal names that folder and its error.
// A file without write permission is refused, as a plain write would
// refuse it. The copy opens only a regular file, the one checked at Create
// (or, for a name new at the start, any the judgement above lets by), and
// opens it without waiting (O_NONBLOCK): anything else put there is
// refused as "no longer the file the run checked", and a lease another
// process holds on it is waited for, bounded. It holds an exclusive
// open-file-description lock (F_OFD_SETLK) on the whole file from its
// reservation to its cut, so two runs copying over one file write one
// after the other. That lock also meets a POSIX record lock on the file
// (fcntl F_SETLK or lockf, shared or exclusive, on any part of it), a
// reader's or the caller's own: a run that finds the file locked says in
// the log "Waiting: another process holds a lock on <path>" and gives up
// after ten minutes, "write <path>: another process holds a lock on it"
// (and "; the earlier file is kept" where the name held one), with the file
// as the holder left it. A caller's flock on the file, exclusive or shared,
// never meets it; a file system without locks is copied over unlocked.
// Interrupts are let in while the copy opens and waits, and held off from
// its first overwritten byte. The copy first reserves the room for the new
// content in the file (its size and bytes unchanged), so that a full disk
// or a file-size limit fails the commit with the file whole; then it
// overwrites the file from its start and cuts it to the new length. A file
// system that cannot reserve gets the plain copy: the file emptied, then
// written. A copy that fails half-way all the same (a copy-on-write file
// system that runs out, a read error) or is killed leaves a mix of both
// contents. A new file that the copy made and could not fill is removed
// ("...; no file was written"), but only by the run that locked it from its
// making: a run that finds another's lock on the file it made leaves the
// file to that run and writes whole after it.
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
  // kLink: an unnamed file in the folder, linked in at the commit.
  enum class Placing { kInPlace, kRename, kLink, kCopy };
  FileReplacement() = default;
  // Makes the file that holds the new content (fd_): the hidden file, or
  // an unnamed one in the folder or in TMPDIR; sets placing_.
  Result<void> MakeContentFile(bool exists, int mode);
  // What making the hidden file came to: made, or refused by a folder that
  // takes no new file there, `refusal` saying why (EACCES, EPERM, EROFS,
  // ENAMETOOLONG), with nothing made.
  struct HiddenFile {
    enum class Kind { kMade, kRefused };
    Kind kind = Kind::kMade;
    int refusal = 0;
  };
  // Makes the hidden file `.NAME.<hex>.part` in the folder (fd_, temp_)
  // and enters it for removal; any other failure is an error.
  Result<HiddenFile> CreateHidden(int mode);
  // Puts the complete file in the name's place: true when done, false
  // when the copy must do it.
  Result<bool> RenameIn();
  Result<bool> LinkIn();
  Result<void> CopyOver();
  // The file copied over, opened for writing and locked; made (O_EXCL,
  // then `made` set and entered in `entry`) where there is none.
  Result<int> OpenForCopy(bool* made, std::optional<RemovedOnInterrupt>& entry);
  // Refuses what the name holds where the kernel would keep the file from
  // an open that may create (MayWriteInSharedFolder), and, for a name new
  // at the start, another output's committed file; `kept` ends the message.
  Result<void> JudgeFound(const struct stat& found, std::string_view kept) const;
  // JudgeFound for what the name holds now, if anything.
  Result<void> JudgeName(std::string_view kept) const;
  Error NoLonger() const;
  void Release();

  std::unique_ptr<ByteWriter> writer_;
  Placing placing_ = Placing::kInPlace;
  CommitSync sync_ = CommitSync::kSynced;
  UniqueFd fd_;                         // the new content, or the file written in place
  std::string shown_;                   // the path as the caller named it, for messages
  UniqueFd folder_;                     // the folder of the file put in place
  std::string name_;                    // its name there
  bool names_object_ = false;           // the name is a link of /proc, opened through
  std::string role_;                    // what the output is to the run, for messages
  bool new_at_start_ = false;           // the name held nothing when it was resolved
  std::optional<struct stat> checked_;  // the file at the name at Create, if any
  std::string temp_;                    // the hidden file's name in the folder; empty when none
  int create_mode_ = 0;                 // of a target that a copy must create
  std::optional<RemovedOnInterrupt> removed_on_interrupt_;
  bool done_ = false;
};

}  // namespace rv
