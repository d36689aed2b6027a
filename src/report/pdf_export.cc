/*
 * Builds the process-wide PDF export settings from an environment lookup. PdfExportStartUp resets
 * a never-freed settings object and may create a folder for keeping temporary files. It then
 * compiles the section-file pattern, sets the two pool limits from the processor count or an
 * override, and fills the pools. PdfExport hands out the result, and a malformed override ends the
 * process.
 */
#include "report/pdf_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/logger.h"
#include "base/parallel.h"
#include "config/env_values.h"

namespace rv::report {
namespace {

// Floors of the default limits; more processors raise them.
constexpr int64_t kMinFirstLimit = 16;
constexpr int64_t kMinSecondLimit = 32;

PdfExportSettings& Settings() {
  static PdfExportSettings* settings = new PdfExportSettings;
  return *settings;
}

// Creates the folder and any missing parents with mode 0777 less the umask;
// an existing folder is success, anything else in its place a failure.
// Errors: "mkdir PATH: reason".
Result<void> MakeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // A file or other non-folder in the path's place fails with ENOTDIR.
    return Fail(Errorf("mkdir %s: %s", path, std::strerror(ENOTDIR)));
  }
  // The parent is the path without its trailing slashes and last component.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0)
    RV_TRY(MakeDirs(std::string(trimmed.substr(0, slash))));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int err = errno;
  // Made meanwhile by someone else.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Errors name the path whose stat or mkdir failed, so a blocked parent is reported under the
  // parent's own path.
  return Fail(Errorf("mkdir %s: %s", path, std::strerror(err)));
}

}  // namespace

PdfGenLimits DefaultPdfGenLimits(int processors) {
  // For 20 processors this gives {20, 32}; for 48, {48, 48}.
  return {std::max<int64_t>(kMinFirstLimit, processors),
          std::max<int64_t>(kMinSecondLimit, processors)};
}

Result<PdfGenLimits> ParsePdfGenLimits(std::string_view value) {
  std::vector<std::string_view> parts;
  // Splitting keeps empty parts: "" gives one part and "::" gives three. ":64" gives two parts
  // with the first empty, which the number check then rejects.
  for (size_t start = 0;;) {
    const size_t colon = value.find(':', start);
    parts.push_back(value.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 2)
    return Fail(Errorf("Invalid TROVIR_PDF_GEN_LIMITS %v, expected uint:uint", value));
  int64_t numbers[2];
  for (size_t i = 0; i < 2; ++i) {
    Result<uint64_t> n = config::ParseUint(parts[i], 32);
    if (!n) {
      return Fail(
          Errorf("Invalid TROVIR_PDF_GEN_LIMITS %v, expected uint:uint, %v", value, n.error()));
    }
    // Fits, since ParseUint was limited to 32 bits.
    numbers[i] = static_cast<int64_t>(*n);
  }
  return PdfGenLimits{numbers[0], numbers[1]};
}

void PdfExportStartUp(const EnvLookup& env) {
  PdfExportSettings& s = Settings();
  // Reset first, so a repeated call starts from the defaults and drops an earlier folder setting.
  s = PdfExportSettings{};
  if (std::optional<std::string> dir = env("XTROVIR_KEEP_PDF_TEMP_FILES")) {
    if (Result<void> made = MakeDirs(*dir); made) {
      s.keep_temp_files_dir = *dir;
    } else {
      WriteStderrLine(Format("Cannot create dir %v for XTROVIR_KEEP_PDF_TEMP_FILES, err : %v", *dir,
                             made.error()));
    }
  }
  (void)SectionFileNamePattern();
  s.limits = DefaultPdfGenLimits(ProcessorCount());
  if (std::optional<std::string> value = env("TROVIR_PDF_GEN_LIMITS")) {
    Result<PdfGenLimits> limits = ParsePdfGenLimits(*value);
    if (!limits) {
      WriteStderrLine(limits.error().Message());
      ::_exit(1);
    }
    s.limits = *limits;
    WriteStderrLine(Format("Adjusted limits to %v:%v", s.limits.first, s.limits.second));
  }
  // The pools start full, equal to whichever limits were chosen above.
  s.free_tokens = s.limits;
}

const PdfExportSettings& PdfExport() { return Settings(); }

const re2::RE2& SectionFileNamePattern() {
  // Allocated once, on the first call, and never freed.
  static const re2::RE2* pattern = new re2::RE2(R"(section_(\d{8})_(\d{6})\.html\.pdf)");
  return *pattern;
}

}  // namespace rv::report
