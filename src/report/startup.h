// The start-up step of the reports module.
#pragma once

namespace rv::report {

// The report scheme, then the PDF-export settings over the process
// environment (see ReportSchemeStartUp and PdfExportStartUp). A malformed
// TROVIR_PDF_GEN_LIMITS ends the process with status 1.
void StartUp();

}  // namespace rv::report
