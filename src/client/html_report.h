// The HTML report of a replicate or modify run, written beside its result
// file. (The render command's page is Reviewer::RenderAsHTML.)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/cli_result.h"
#include "engine/modifier.h"

namespace rv::client {

// Which page a run's report is.
enum class ReportPage : uint8_t {
  kSourceAndTarget,  // replicate: result.targets and result.sources
  kOneList,          // modify: result.sources
};

// Writes the report of a run to ReportFileName(result_file): the reviews of
// `page`, the links and copy sources of `result`, the snapshots of
// `snapshots` (none when null). Every failure is fatal, so the run ends
// before its journal and result are written: "Cannot generate HTML report
// no output file name specified" for an empty result file name, "Cannot
// generate HTML report cannot create file %v : %w", "Cannot create HTML
// render: %v", "Cannot render HTML: %v" (a page that did not reach the file
// whole, flush included), and "Cannot generate HTML report %v" for a failed
// close. On success logs "Generated HTML report for the result in %v".
Result<void> GenerateHTML(const Context& ctx, const std::string& result_file,
                          const ReviewerCLIResult& result, ReportPage page,
                          std::shared_ptr<const engine::SnapshotInfoProvider> snapshots);

}  // namespace rv::client
