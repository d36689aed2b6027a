/*
 * Start-up entry of the reports module, calling each part's start-up in turn.
 */
#include "report/startup.h"

#include "base/env.h"
#include "report/pdf_export.h"
#include "report/report_scheme.h"

namespace rv::report {

void StartUp() {
  ReportSchemeStartUp();
  PdfExportStartUp(ProcessEnv());
}

}  // namespace rv::report
