#include "support/formats/exchange_texts.h"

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

Result<std::string> DiffReportText(const proto::ReviewDiffReport& report, std::string_view format) {
  std::string text;
  RV_TRY(formats::WriteDiffReport(report, format, [&](std::string_view bytes) -> Result<void> {
    text += bytes;
    return {};
  }));
  return text;
}

}  // namespace rv::test_support
