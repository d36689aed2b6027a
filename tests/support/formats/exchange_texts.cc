/*
 * Gathers what the journal and diff report writers pass to their sinks into strings for tests:
 * each writer gets a lambda that keeps the bytes it is handed, and a writer's error returns before
 * any gathered text does.
 */
#include "support/formats/exchange_texts.h"

#include <utility>

#include "formats/exchange_files.h"
#include "formats/fast_json_writer.h"

namespace rv::test_support {

Result<std::string> JournalJson(const proto::ReviewModificationJournal& journal) {
  std::string text;
  RV_TRY(formats::WriteJournalJson(journal, [&](std::string& bytes) -> Result<void> {
    text += bytes;
    return {};
  }));
  return text;
}

Result<void> AppendJournalJson(const proto::ReviewModificationJournal& journal,
                               std::vector<std::string>* parts, size_t workers) {
  // Pieces gather here first and move into *parts only once the writer succeeds, so a failure
  // leaves *parts unchanged.
  std::vector<std::string> written;
  RV_TRY(formats::WriteJournalJson(
      journal,
      [&](std::string& bytes) -> Result<void> {
        written.push_back(std::move(bytes));
        return {};
      },
      workers));
  for (auto& part : written) parts->push_back(std::move(part));
  return {};
}

Result<std::string> DiffReportText(const proto::ReviewDiffReport& report, std::string_view format) {
  std::string text;
  RV_TRY(formats::WriteDiffReport(report, format, [&](std::string_view bytes) -> Result<void> {
    text += bytes;
    return {};
  }));
  return text;
}

}  // namespace rv::test_support
