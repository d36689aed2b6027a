#include "report/startup.h"

#include "config/environment.h"
#include "report/pdf_export.h"
#include "report/report_scheme.h"

namespace rv::report {

void StartUp() {
  ReportSchemeStartUp();
  PdfExportStartUp(config::ProcessEnv());
}

}  // namespace rv::report
