// Settings of the PDF export, made once at start-up from the environment and
// from built-in data: a folder for keeping temporary files, the file-name
// pattern of section files, the sizes of the two token pools that bound PDF
// generation, and the logo images by interface language. No command of the
// tool reads them; only their start-up is observable.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.h"
#include "base/error.h"

namespace rv::report {

// The sizes of the two token pools of PDF generation.
struct PdfGenLimits {
  int64_t first = 0;
  int64_t second = 0;

  bool operator==(const PdfGenLimits&) const = default;
};

struct PdfExportSettings {
  // The folder temporary files are kept in; empty when they are not kept.
  std::string keep_temp_files_dir;
  PdfGenLimits limits;
  // The free tokens of each pool: every token at start-up. A token carries
  // nothing, so a pool is its count.
  PdfGenLimits free_tokens;
};

// The logo image of each interface language.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kLogoImages = {{
    {"en", "logo_en.png"},
    {"ru", "logo_ru.png"},
}};

// max(16, processors) and max(32, processors).
PdfGenLimits DefaultPdfGenLimits(int processors);

// Reads a value of TROVIR_PDF_GEN_LIMITS: two unsigned decimal numbers of at
// most 32 bits joined by ":". Errors: "Invalid TROVIR_PDF_GEN_LIMITS %v,
// expected uint:uint" (the value) unless the value splits at ":" into
// exactly two parts; "Invalid TROVIR_PDF_GEN_LIMITS %v, expected uint:uint,
// %v" (the value, the number's error) for the first part that is no number.
Result<PdfGenLimits> ParsePdfGenLimits(std::string_view value);

// Makes the settings, in this order:
// - XTROVIR_KEEP_PDF_TEMP_FILES, when set (also to an empty value), names the
//   folder, created with its parents (mode 0777 less the umask). When it
//   cannot be created, "Cannot create dir %v for XTROVIR_KEEP_PDF_TEMP_FILES,
//   err : %v" goes to standard error on a dated line and temporary files are
//   not kept.
// - The section pattern is compiled; the limits get DefaultPdfGenLimits.
// - TROVIR_PDF_GEN_LIMITS, when set, replaces the limits and "Adjusted limits
//   to %v:%v" goes to standard error on a dated line. A malformed value
//   writes its error there instead and ends the process with status 1: it
//   runs before the command line is read, so no log file exists yet.
// - The pools are filled.
void PdfExportStartUp(const EnvLookup& env);

// The settings PdfExportStartUp made (all empty before it).
const PdfExportSettings& PdfExport();

// "section_(\d{8})_(\d{6})\.html\.pdf": the name of a section's PDF file,
// capturing its date and time digits.
const re2::RE2& SectionFileNamePattern();

}  // namespace rv::report
