/*
 * Tests the PDF export settings. They cover the default limits for several processor counts, a
 * table of override values, and start-up with and without variables. They also cover a malformed
 * override ending the process, creation of the temp-file folder and its failures, and the
 * section-file pattern. Standard-error output is matched with DatedLine, so each expected message
 * must stand alone on one line after a timestamp.
 */
#include "report/pdf_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/parallel.h"
#include "report/report_scheme.h"
#include "report/startup.h"
#include "support/temp_folder.h"

namespace rv::report {
namespace {

using ::testing::ExitedWithCode;

// "YYYY/MM/DD HH:MM:SS " as a POSIX extended regular expression.
constexpr std::string_view kDated = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// The regular expression that matches exactly one dated line of the text.
std::string DatedLine(std::string_view text) {
  // Metacharacters are escaped so the message is matched as literal text; "^" and "\n$" make the
  // whole output that one line.
  std::string re = "^" + std::string(kDated);
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  return re + "\n$";
}

TEST(PdfGenLimitsTest, DefaultsFollowTheProcessorCount) {
  struct Case {
    int processors;
    PdfGenLimits want;
  };
  // Each limit stays at its floor until the processor count passes it: 20 lifts only the first
  // limit, 48 lifts both.
  for (const Case& c : {Case{1, {16, 32}}, Case{8, {16, 32}}, Case{16, {16, 32}},
                        Case{20, {20, 32}}, Case{48, {48, 48}}}) {
    SCOPED_TRACE(c.processors);
    EXPECT_EQ(DefaultPdfGenLimits(c.processors), c.want);
  }
}

TEST(PdfGenLimitsTest, ParseTable) {
  struct Case {
    const char* value;
    PdfGenLimits want;  // when error is empty
    const char* error;
  };
  // Leading zeros pass ("007" is 7) and 4294967295 is the largest value. A sign, a blank or an
  // empty side is a number error, while a wrong count of parts is reported without one.
  const Case cases[] = {
      {"8:64", {8, 64}, ""},
      {"0:0", {0, 0}, ""},
      {"4294967295:007", {4294967295, 7}, ""},
      {"8", {}, "Invalid TROVIR_PDF_GEN_LIMITS 8, expected uint:uint"},
      {"8:64:2", {}, "Invalid TROVIR_PDF_GEN_LIMITS 8:64:2, expected uint:uint"},
      {"", {}, "Invalid TROVIR_PDF_GEN_LIMITS , expected uint:uint"},
      {"::", {}, "Invalid TROVIR_PDF_GEN_LIMITS ::, expected uint:uint"},
      {":64",
       {},
       "Invalid TROVIR_PDF_GEN_LIMITS :64, expected uint:uint, strconv.ParseUint: parsing \"\": "
       "invalid syntax"},
      {"8:",
       {},
       "Invalid TROVIR_PDF_GEN_LIMITS 8:, expected uint:uint, strconv.ParseUint: parsing \"\": "
       "invalid syntax"},
      {"-1:64",
       {},
       "Invalid TROVIR_PDF_GEN_LIMITS -1:64, expected uint:uint, strconv.ParseUint: parsing "
       "\"-1\": invalid syntax"},
      {"+1:64",
       {},
       "Invalid TROVIR_PDF_GEN_LIMITS +1:64, expected uint:uint, strconv.ParseUint: parsing "
       "\"+1\": invalid syntax"},
      {"8: 64",
       {},
       "Invalid TROVIR_PDF_GEN_LIMITS 8: 64, expected uint:uint, strconv.ParseUint: parsing "
       "\" 64\": invalid syntax"},
      {"8:4294967296",
       {},
       "Invalid TROVIR_PDF_GEN_LIMITS 8:4294967296, expected uint:uint, strconv.ParseUint: "
       "parsing \"4294967296\": value out of range"},
      // The first part that fails is reported.
      {"x:-1",
       {},
       "Invalid TROVIR_PDF_GEN_LIMITS x:-1, expected uint:uint, strconv.ParseUint: parsing "
       "\"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<PdfGenLimits> got = ParsePdfGenLimits(c.value);
    if (*c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PdfExportStartUpTest, WithoutVariablesTheDefaultsAndFullPools) {
  testing::internal::CaptureStderr();
  PdfExportStartUp(MapEnv({}));
  // Without variables nothing goes to standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const PdfGenLimits defaults = DefaultPdfGenLimits(ProcessorCount());
  EXPECT_EQ(PdfExport().limits, defaults);
  EXPECT_EQ(PdfExport().free_tokens, defaults);
  EXPECT_EQ(PdfExport().keep_temp_files_dir, "");
  // ok() reports that the pattern compiled.
  EXPECT_TRUE(SectionFileNamePattern().ok());
}

TEST(PdfExportStartUpTest, ValidLimitsAreAdjustedAndReported) {
  for (const auto& [value, want] :
       {std::pair{"8:64", PdfGenLimits{8, 64}}, std::pair{"0:0", PdfGenLimits{0, 0}}}) {
    SCOPED_TRACE(value);
    testing::internal::CaptureStderr();
    PdfExportStartUp(MapEnv({{"TROVIR_PDF_GEN_LIMITS", value}}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err,
                testing::MatchesRegex(DatedLine("Adjusted limits to " + std::to_string(want.first) +
                                                ":" + std::to_string(want.second))));
    EXPECT_EQ(PdfExport().limits, want);
    EXPECT_EQ(PdfExport().free_tokens, want);
  }
}

// Each malformed value ends the process with status 1 and its message on
// one dated standard-error line.
TEST(PdfExportStartUpDeathTest, MalformedLimitsEndTheProcess) {
  const char* const values[] = {"8", "8:64:2", "", ":64", "8:", "-1:8", "8:4294967296"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // Each value is first shown to fail parsing, so the expected death message is the parser's
    // own.
    const Result<PdfGenLimits> parsed = ParsePdfGenLimits(value);
    ASSERT_FALSE(parsed.has_value());
    // EXPECT_EXIT runs the start-up in a child process, so its exit does not end the test.
    EXPECT_EXIT(PdfExportStartUp(MapEnv({{"TROVIR_PDF_GEN_LIMITS", value}})), ExitedWithCode(1),
                DatedLine(parsed.error().Message()));
  }
}

// The module's start-up step reads the process environment.
TEST(PdfExportStartUpDeathTest, StartUpReadsTheProcessEnvironment) {
  // StartUp is the module start-up, here shown to read the real environment; setenv runs only
  // inside the child.
  EXPECT_EXIT(
      {
        ::setenv("TROVIR_PDF_GEN_LIMITS", "8", 1);
        StartUp();
      },
      ExitedWithCode(1), DatedLine("Invalid TROVIR_PDF_GEN_LIMITS 8, expected uint:uint"));
  // Exits 0 when the settings and the scheme were made.
  const auto start_and_check = [] {
    ::setenv("TROVIR_PDF_GEN_LIMITS", "3:5", 1);
    ::unsetenv("XTROVIR_KEEP_PDF_TEMP_FILES");
    StartUp();
    // The child exits 0 only when the override took effect and the report scheme has its three
    // entries; 2 marks a failed check.
    const bool made = PdfExport().limits == PdfGenLimits{3, 5} && ReportScheme().size() == 3;
    // std::_Exit ends the child at once with the chosen status.
    std::_Exit(made ? 0 : 2);
  };
  EXPECT_EXIT(start_and_check(), ExitedWithCode(0), DatedLine("Adjusted limits to 3:5"));
}

class KeepTempFilesTest : public ::testing::Test {
 protected:
  // Runs the start-up with the variable set; returns what went to standard
  // error.
  std::string StartWith(const std::string& value) {
    testing::internal::CaptureStderr();
    PdfExportStartUp(MapEnv({{"XTROVIR_KEEP_PDF_TEMP_FILES", value}}));
    return testing::internal::GetCapturedStderr();
  }

  test_support::TempFolder folder_{"rv-pdf-export"};
  // Initialized after folder_, since members are initialized in declaration order.
  const std::string dir_ = folder_.str();
};

TEST_F(KeepTempFilesTest, FolderIsCreatedWithItsParents) {
  // A doubled slash and a trailing slash are both accepted, and the setting keeps the value as
  // given.
  const std::string folder = dir_ + "/a/b//c/";
  EXPECT_EQ(StartWith(folder), "");
  // The umask can only be read by setting it, so the old mask is restored at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (const char* made : {"/a", "/a/b", "/a/b/c"}) {
    SCOPED_TRACE(made);
    struct stat st;
    ASSERT_EQ(::stat((dir_ + made).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The permission bits must be 0777 less the process umask.
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  }
  EXPECT_EQ(PdfExport().keep_temp_files_dir, folder);
  // An existing folder is kept as it is.
  EXPECT_EQ(StartWith(dir_), "");
  // An existing folder gives no message and becomes the setting, replacing the earlier one because
  // start-up resets.
  EXPECT_EQ(PdfExport().keep_temp_files_dir, dir_);
}

TEST_F(KeepTempFilesTest, FolderThatCannotBeMadeIsReportedAndTheSettingOff) {
  // A regular file where folders are expected, to make creation fail.
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    std::string value;
    std::string message;
  };
  // An empty value fails in mkdir itself. A path through the file fails at the file, which the
  // message names. The file itself fails as not a folder.
  const Case cases[] = {
      {"",
       "Cannot create dir  for XTROVIR_KEEP_PDF_TEMP_FILES, err : mkdir : No such file or "
       "directory"},
      {dir_ + "/file/sub", "Cannot create dir " + dir_ +
                               "/file/sub for XTROVIR_KEEP_PDF_TEMP_FILES, err : mkdir " + dir_ +
                               "/file: Not a directory"},
      {dir_ + "/file", "Cannot create dir " + dir_ +
                           "/file for XTROVIR_KEEP_PDF_TEMP_FILES, err : mkdir " + dir_ +
                           "/file: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_THAT(StartWith(c.value), testing::MatchesRegex(DatedLine(c.message)));
    // The setting stays off after each failure.
    EXPECT_EQ(PdfExport().keep_temp_files_dir, "");
    // Start-up goes on.
    EXPECT_EQ(PdfExport().limits, DefaultPdfGenLimits(ProcessorCount()));
  }
}

TEST(SectionFileNamePatternTest, MatchesSectionFilesAndCapturesDateAndTime) {
  std::string date, time;
  EXPECT_TRUE(re2::RE2::FullMatch("section_20240131_235959.html.pdf", SectionFileNamePattern(),
                                  &date, &time));
  EXPECT_EQ(date, "20240131");
  EXPECT_EQ(time, "235959");
  // Seven date digits do not match, and the dot before "html" must be a literal dot.
  EXPECT_FALSE(re2::RE2::FullMatch("section_2024013_235959.html.pdf", SectionFileNamePattern()));
  EXPECT_FALSE(re2::RE2::FullMatch("section_20240131_235959xhtml.pdf", SectionFileNamePattern()));
}

}  // namespace
}  // namespace rv::report
