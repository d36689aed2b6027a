// Writing what the review commands produce: the result list, the journal,
// and the rules for where files go.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/review_matcher.h"
#include "proto/exchange_pub.pb.h"

namespace rv::client {

// Result files, journals and reports are created with this mode before the
// process's file-creation mask.
inline constexpr int kOutputFileMode = 0666;

// Writes the reviews as JSON lines to the file (gzip when its name ends in
// ".gz") or, for an empty name, to standard output. Fails with "cannot
// create file %v %w", or with the write, flush or close failure: a result
// that did not reach the disk whole is an error.
Result<void> WriteResult(const Context& ctx, const engine::ReviewList& reviews,
                         const std::string& file);
// The same for a ready byte buffer, written unchanged.
Result<void> WriteResultBytes(std::string_view bytes, const std::string& file);

// Writes the journal (4-blank JSON, no final line feed); a file that cannot be
// created or a journal that cannot be encoded ends the run.
Result<void> WriteJournal(const proto::ReviewModificationJournal& journal,
                          const std::string& file);

// The HTML report beside a result file: its folder, its last element without
// the extension, then ".html" (out/r.json -> out/r.html, r.json.gz ->
// r.json.html).
std::string ReportFileName(std::string_view result_file);

// One file a run reads or writes, by its role ("result file", "journal",
// "source file", ...).
struct RunFile {
  std::string role;
  std::string path;  // empty: not used by this run
  bool written = false;
};
// Refuses a run in which a file it writes is also another file of the run
// (same path once normalised, or the same device and inode), so that
// nothing is overwritten that the run reads or writes elsewhere.
Result<void> CheckDistinctFiles(const std::vector<RunFile>& files);

}  // namespace rv::client
