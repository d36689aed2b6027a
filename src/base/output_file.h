// An output the user names: standard output, or a file that appears only
// complete (base/file_replacement.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/file_replacement.h"
#include "base/io.h"

namespace rv {

class OutputFile {
 public:
  // Standard output, or the error of NewStdoutWriter.
  static Result<OutputFile> Stdout();
  // A replacement of `path` whose commit is synced as `sync` says: by
  // default not (a run's result, journal, report or list, which the run can
  // write again); a download asks for CommitSync::kSynced. Where `ctx`
  // carries the run's outputs (RunOutputs in base/run_files.h) the file
  // goes where the run's check resolved it, and a path the check did not
  // resolve fails; else the path is resolved now. Errors are those of
  // FileReplacement::Create.
  static Result<OutputFile> Replacing(const Context& ctx, const std::string& path, int mode,
                                      CommitSync sync = CommitSync::kUnsynced);
  // Standard output when `path` is empty, else Replacing(ctx, path, mode,
  // sync); a failure to create the file is worded by `wrap`, or passed on
  // as it is without one (as standard output's own error always is).
  static Result<OutputFile> Open(const Context& ctx, const std::string& path, int mode,
                                 const std::function<Error(const Error&)>& wrap,
                                 CommitSync sync = CommitSync::kUnsynced);

  ByteWriter& Writer() { return *writer_; }
  // Puts a filter (a compressor) between Writer() and the output.
  void Filter(const std::function<std::unique_ptr<ByteWriter>(std::unique_ptr<ByteWriter>)>& wrap);
  // Ends the output with what writing it returned. After a success the
  // writer is closed and the file put in place; after a failure the file is
  // left as it was (standard output is flushed: what went out is out).
  // Returns the writing's failure, else that of the close or commit.
  Result<void> Finish(Result<void> written);

 private:
  std::unique_ptr<FileReplacement> file_;  // none for standard output
  std::unique_ptr<ByteWriter> writer_;     // goes first: it may write into file_
};

}  // namespace rv
