// Writing what the review commands produce: the result list, the journal,
// and the rules for where files go.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/run_files.h"
#include "engine/review_matcher.h"
#include "proto/exchange_pub.pb.h"

namespace rv::client {

// Result files, journals and reports are created with this mode before the
// process's file-creation mask.
inline constexpr int kOutputFileMode = 0666;

// The result file `file` of a run (standard output when empty) as the check
// of the run's files takes it, refused as WriteResult words a file it
// cannot create.
RunFile ResultRunFile(const std::string& file);

// Writes the reviews as JSON lines to the file (gzip when its name ends in
// ".gz") or, for an empty name, to standard output; where `ctx` carries
// the run's outputs, into the target its check resolved (each writer
// below alike, base/output_file.h). Fails with "cannot
// create file %v %w", or with the write, flush or close failure: a result
// that did not reach the disk whole is an error. A writer that cannot write
// every member of the schema fails before the output is opened.
Result<void> WriteResult(const Context& ctx, const engine::ReviewList& reviews,
                         const std::string& file);
// The same for the diff report in `format` (formats::WriteDiffReport's
// words), encoded on every core and streamed, never held whole. The report
// is checked first: one that cannot be encoded fails with the encoder's
// error before the output is opened, so nothing is created or written; for
// the text form the error is fatal (a report it cannot hold ends the run).
Result<void> WriteDiffReport(const Context& ctx, const proto::ReviewDiffReport& report,
                             std::string_view format, const std::string& file);

// Writes the journal (4-blank JSON, no final line feed); a file that cannot be
// created and a journal that cannot be encoded are fatal. A writer that
// cannot write every member of the schema fails before the file is created.
Result<void> WriteJournal(const Context& ctx, const proto::ReviewModificationJournal& journal,
                          const std::string& file);

// The HTML report beside a result file: its folder, its last element without
// the extension, then ".html" (out/r.json -> out/r.html, r.json.gz ->
// r.json.html).
std::string ReportFileName(std::string_view result_file);

}  // namespace rv::client
