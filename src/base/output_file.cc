/*
 * Gives a command its output: standard output, or a FileReplacement reached through a
 * BorrowedWriter, so Filter can wrap and own writer_ while file_ keeps the underlying writer.
 * Finish closes the writer chain before committing, and drops both without committing when writing
 * failed on a file.
 */
#include "base/output_file.h"

#include <optional>

#include "base/run_files.h"

namespace rv {
namespace {

// Passes everything to a writer that its owner keeps alive.
class BorrowedWriter final : public ByteWriter {
 public:
  explicit BorrowedWriter(ByteWriter* inner) : inner_(inner) {}
  Result<void> Write(std::string_view data) override { return inner_->Write(data); }
  Result<void> Close() override { return inner_->Close(); }

 private:
  ByteWriter* inner_;
};

}  // namespace

Result<OutputFile> OutputFile::Stdout() {
  OutputFile out;
  out.writer_ = RV_TRY(NewStdoutWriter());
  return out;
}

Result<OutputFile> OutputFile::Replacing(const Context& ctx, const std::string& path, int mode,
                                         CommitSync sync) {
  std::optional<OutputTarget> target;
  // With run outputs in the context, the target the run's check resolved is taken from them; a
  // failed Take returns its error.
  if (RunOutputs* outputs = RunOutputsOf(ctx)) target = RV_TRY(outputs->Take(path));
  OutputFile out;
  out.file_ = RV_TRY(FileReplacement::Create(path, mode, sync, std::move(target)));
  // Borrowed so that the writer is never owned twice.
  out.writer_ = std::make_unique<BorrowedWriter>(&out.file_->Writer());
  return out;
}

Result<OutputFile> OutputFile::Open(const Context& ctx, const std::string& path, int mode,
                                    const std::function<Error(const Error&)>& wrap,
                                    CommitSync sync) {
  if (path.empty()) return Stdout();
  Result<OutputFile> created = Replacing(ctx, path, mode, sync);
  if (!created && wrap) return Fail(wrap(created.error()));
  return created;
}

void OutputFile::Filter(
    const std::function<std::unique_ptr<ByteWriter>(std::unique_ptr<ByteWriter>)>& wrap) {
  writer_ = wrap(std::move(writer_));
}

Result<void> OutputFile::Finish(Result<void> written) {
  if (!written && file_) {
    // Nothing of it is put in place: the replacement removes its file
    // (after the writer, which may still write into it as it goes).
    writer_.reset();
    file_.reset();
    return written;
  }
  // After a failed write this runs only for standard output, which is still closed; the write's
  // failure outranks the close's.
  Result<void> closed = writer_->Close();
  if (!written) return written;
  if (!closed) return closed;
  if (file_) return file_->Commit();
  return {};
}

}  // namespace rv
