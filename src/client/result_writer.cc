#include "client/result_writer.h"

#include "base/gzip.h"
#include "base/logger.h"
#include "base/output_file.h"
#include "base/path.h"
#include "client/output_refusals.h"
#include "engine/review_codecs.h"
#include "formats/exchange_files.h"
#include "formats/fast_json_writer.h"
#include "formats/review_file.h"

namespace rv::client {
namespace {

// Opens the output: the file (compressed by its name) or standard output.
Result<OutputFile> OpenOutput(const Context& ctx, const std::string& file) {
  OutputFile out = RV_TRY(OutputFile::Open(
      ctx, file, kOutputFileMode, [&](const Error& e) { return CannotCreateResult(file, e); }));
  if (!file.empty()) {
    out.Filter(
        [&](std::unique_ptr<ByteWriter> w) { return formats::CompressByName(file, std::move(w)); });
  }
  return out;
}

// Runs write on the output and ends it: a file is put in place only when
// the writing, the compressor's end and the last flush all went well.
Result<void> WriteAndClose(const Context& ctx, const std::string& file,
                           const std::function<Result<void>(ByteWriter&)>& write) {
  OutputFile out = RV_TRY(OpenOutput(ctx, file));
  Result<void> written = write(out.Writer());
  return out.Finish(std::move(written));
}

}  // namespace

RunFile ResultRunFile(const std::string& file) {
  return {.role = "result file",
          .path = file,
          .written = true,
          .standard_output = true,
          .refusal = [file](const Error& e) { return CannotCreateResult(file, e); }};
}

Result<void> WriteResult(const Context& ctx, const engine::ReviewList& reviews,
                         const std::string& file) {
  RV_TRY(engine::CheckMarshallToJSON());
  return WriteAndClose(ctx, file,
                       [&](ByteWriter& out) { return engine::MarshallToJSON(ctx, reviews, out); });
}

Result<void> WriteDiffReport(const Context& ctx, const proto::ReviewDiffReport& report,
                             std::string_view format, const std::string& file) {
  if (Result<void> checked = formats::CheckDiffReport(report, format); !checked) {
    if (format == "text") return Fail(FatalErrorf("%v", checked.error()));
    return checked;
  }
  return WriteAndClose(ctx, file, [&](ByteWriter& out) {
    return formats::WriteDiffReport(report, format,
                                    [&](std::string_view bytes) { return out.Write(bytes); });
  });
}

Result<void> WriteJournal(const Context& ctx, const proto::ReviewModificationJournal& journal,
                          const std::string& file) {
  auto cannot_write = [](const Error& e) { return Fail(CannotWriteJournal(e)); };
  if (Result<void> cases = formats::CheckJsonWriterCases(); !cases)
    return cannot_write(cases.error());
  Result<OutputFile> created = OutputFile::Replacing(ctx, file, kOutputFileMode);
  if (!created) return cannot_write(created.error());
  OutputFile& out = *created;
  // The journal is written as it is encoded, never held whole. An encoding
  // failure is known only when it is reached: the new file is then never
  // put in place, so an earlier journal stays as it was, and the line that
  // says the journal is being written comes once the writing has gone well
  // or failed on its own (the line and the outcomes are those of encoding
  // the whole text first).
  bool write_failed = false;
  Result<void> streamed =
      formats::WriteJournalJson(journal, [&](std::string& bytes) -> Result<void> {
        Result<void> r = out.Writer().Write(bytes);
        write_failed = !r;
        return r;
      });
  if (!streamed && !write_failed) {
    (void)out.Finish(streamed);
    return cannot_write(streamed.error());
  }
  // The journal may go out through the logger's own descriptor
  // (/dev/stderr): its last buffered piece is flushed before the line, so
  // that the line never lands inside it. A close failure is then what was
  // written, and the file is not put in place.
  if (streamed) streamed = out.Writer().Close();
  GlobalLogger().Infof("Writing modification journal to %v", file);
  return out.Finish(std::move(streamed));
}

std::string ReportFileName(std::string_view result_file) {
  // The folder and the last element as paths name them: trailing slashes
  // belong to neither ("out/" is the element "out" in the folder "out").
  std::string_view trimmed = result_file;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = result_file.rfind('/');
  const std::string dir =
      slash == std::string_view::npos ? "" : std::string(result_file.substr(0, slash + 1));
  const size_t base_slash = trimmed.rfind('/');
  std::string_view base =
      base_slash == std::string_view::npos ? trimmed : trimmed.substr(base_slash + 1);
  if (const size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    base = base.substr(0, dot);
  }
  return CleanPath(dir + std::string(base) + ".html");
}

}  // namespace rv::client
