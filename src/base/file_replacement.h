// Output to a named file that leaves the file's earlier content in place
// until the new content is complete.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace rv {

// Writes a file beside `path` (same folder, a unique hidden name) and renames
// it over `path` on Commit, so that a run that fails half-way leaves `path`
// as it was. The new file takes the mode of the file it replaces, or `mode`
// less the umask when there is none. A symlink to a regular file keeps
// pointing where it did: its target is replaced.
//
// A folder that takes no new file (a read-only folder holding a writable
// file, a name with no room for the hidden one's longer name): the content is
// held in memory and written over the file at Commit. A file without write
// permission is refused, as a plain write would refuse it.
//
// A path that names anything but a regular file (a device, a pipe,
// /dev/stdout, a symlink to one) cannot be replaced: it is written in place,
// as a plain file writer would, and Commit only closes it.
class FileReplacement {
 public:
  // Creates the new file (or opens the device). A failure leaves nothing
  // behind; its message names the path.
  static Result<std::unique_ptr<FileReplacement>> Create(const std::string& path, int mode);
  // Removes the new file unless Commit put it in place; a device is closed.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  ByteWriter& Writer() { return *writer_; }
  // Flushes, syncs and closes the new file and renames it over the path. On
  // failure the new file is removed and the path is untouched. Once only.
  Result<void> Commit();

 private:
  FileReplacement(std::unique_ptr<ByteWriter> writer, std::string target, std::string temp)
      : writer_(std::move(writer)), target_(std::move(target)), temp_(std::move(temp)) {}
  void Abandon();

  std::unique_ptr<ByteWriter> writer_;
  std::string target_;            // the file put in place: the path, or a symlink's target
  std::string temp_;              // the new file; empty when writing in place or held
  std::string held_;              // the content, when the folder takes no new file
  std::optional<int> held_mode_;  // set when held: the mode of a file created at Commit
  bool done_ = false;
};

}  // namespace rv
