/*
 * Keeps the report column titles and the decoded built-in report scheme in one process-wide state
 * object. ReportSchemeStartUp fills that object: it builds the titles from shared pieces of text
 * and parses the raw JSON literal held here, aborting the process if the literal does not decode
 * to a JSON object. The three accessors only read the state and hand out views into it, so before
 * start-up they see empty titles and an empty object. Calling start-up again rebuilds the same
 * storage in place.
 */
#include "report/report_scheme.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "base/logger.h"

namespace rv::report {
namespace {

// The built-in scheme document.
constexpr std::string_view kSchemeDocument = R"scheme(
{
  "fieldsOrder": [
    "totalCountSource",
    "totalCountTarget",
    "-",
    "new",
    "-",
    "mustBeFixed",
    "mustBeFixedEarly",
    "mustBeDiff",
    "-",
    "fixedIndirectly",
    "fixed",
    "fixedEarly",
    "fixedDiff",
    "-",
    "ignored",
    "ignoredEarly",
    "ignoredDiff",
    "-",
    "wontBeFixed",
    "wontBeFixedEarly",
    "wontBeFixedDiff",
    "-",
    "missingReview",
    "missingReviewEarly",
    "missingReviewDiff",
    "-",
    "reviewed",
    "reviewedEarly",
    "reviewedDiff",
    "-",
    "mustBeAnalyzed",
    "mustBeAnalyzedEarly",
    "mustBeAnalyzedDiff"
  ],
  "tablesOrder": [
    "checkersStats",
    "newByChecker",
    "newBySeverity",
    "fixedByChecker",
    "fixedBySeverity",
    "fixedBySeverityEarly",
    "mustBeFixedByChecker",
    "wontBeFixedByChecker",
    "ignoredByChecker"
  ],
  "displayName": {
    "en": {
      "totalCountSource": "Total number of issues detected in the current snapshot",
      "totalCountTarget": "Total number of issues detected in the target snapshot",
      "new": "New issues detected in the current snapshot",
      "mustBeFixed": "'Confirmed' issues without 'Ignore' or 'Fix submitted' action in the current snapshot",
      "mustBeFixedEarly": "'Confirmed' issues without 'Ignore' or 'Fix submitted' action in the target snapshot",
      "mustBeDiff": "Difference with the target snapshot",
      "fixedIndirectly": "Number of issues fixed indirectly (MISSING, not present in the current snapshot)",
      "fixed": "Number of issues fixed directly or indirectly",
      "fixedEarly": "Number of issues with 'Fix submitted' action in the target snapshot",
      "fixedDiff": "Changes in number of fixed issues comparing with the target snapshot",
      "ignored": "Issues triaged as 'False positive' or with 'Ignore' action in the current snapshot",
      "ignoredEarly": "Issues triaged as 'False positive' or with 'Ignore' action in the target snapshot",
      "ignoredDiff": "Difference with the target snapshot",
      "wontBeFixed": "Number of 'Won't fix' issues in the current snapshot",
      "wontBeFixedEarly": "Number of 'Won't fix' issues in the target snapshot",
      "wontBeFixedDiff": "Difference with the target snapshot",
      "missingReview": "NOT triaged issues in the current snapshot",
      "missingReviewEarly": "NOT triaged issues in the target snapshot",
      "missingReviewDiff": "Difference with the target snapshot",
      "reviewed": "Triaged issues in the current snapshot",
      "reviewedEarly": "Triaged issues in the target snapshot",
      "reviewedDiff": "Difference with the target snapshot",
      "mustBeAnalyzed": "'Unclear' issues in the current snapshot",
      "mustBeAnalyzedEarly": "'Unclear' issues in the target snapshot",
      "mustBeAnalyzedDiff": "Difference with the target snapshot",
      "checkersStats": "Issues by checkers",
      "newByChecker": "New issues by checkers",
      "newBySeverity": "Checker severity of new issues detected in the current snapshot",
      "fixedByChecker": "Fixed issues by checkers",
      "fixedBySeverity": "Checker severity of issues fixed in the current snapshot",
      "fixedBySeverityEarly": "Checker severity of issues fixed in the target snapshot",
      "mustBeFixedByChecker": "Must be fixed issues by checkers",
      "wontBeFixedByChecker": "Won't be fixed issues by checkers",
      "ignoredByChecker": "Ignored issues by checkers"
    },
    "ru": {
      "totalCountSource": "Общее количество проблем, обнаруженных в текущем снимке",
      "totalCountTarget": "Общее количество проблем, обнаруженных в целевом снимке",
      "new": "Новые проблемы, обнаруженные в текущем снимке",
      "mustBeFixed": "Проблемы, помеченные как 'Confirmed', без статусов 'Ignore' или 'Fix submitted' в текущем снимке",
      "mustBeFixedEarly": "Проблемы, помеченные как 'Confirmed' без статусов 'Ignore' или 'Fix submitted' в целевом снимке",
      "mustBeDiff": "Различия с целевым снимком",
      "fixedIndirectly": "Количество проблем, исправленных неявно (т.е. не обнаруженых в текущем снимке)",
      "fixed": "Количество проблем, исправленных явно или неявно",
      "fixedEarly": "Количество проблем, помеченных как 'Fix submitted' в целевом снимке",
      "fixedDiff": "Измненения в количестве исправленных проблем в сравнении с целевым снимком",
      "ignored": "Размеченные как 'False positive' или 'Ignore' в текущем снимке",
      "ignoredEarly": "Размеченные как 'False positive' или 'Ignore' в целевом снимке",
      "ignoredDiff": "Различия с целевым снимком",
      "wontBeFixed": "Количество проблем, помеченных как 'Won't fix' в текущем снимке",
      "wontBeFixedEarly": "Количество проблем, помеченных как 'Won't fix' в целевом снимке",
      "wontBeFixedDiff": "Различия с целевым снимком",
      "missingReview": "Неразмеченные маркеры в текущем снимке",
      "missingReviewEarly": "Неразмеченные маркеры в целевом снимке",
      "missingReviewDiff": "Различия с целевым снимком",
      "reviewed": "Размеченные маркеры в текущем снимке",
      "reviewedEarly": "Размеченные маркеры в целевом снимке",
      "reviewedDiff": "Различия с целевым снимком",
      "mustBeAnalyzed": "Размеченные как 'Unclear' в текущем снимке",
      "mustBeAnalyzedEarly": "Размеченные как 'Unclear' в целевом снимке",
      "mustBeAnalyzedDiff": "Различия с целевым снимком",
      "checkersStats": "Группировка по детекторам",
      "newByChecker": "Новые маркеры, сгруппированные по детекторам",
      "newBySeverity": "Серьезность детекторов, сработавших на новых проблемах в текущем снимке",
      "fixedByChecker": "Исправленные маркеры, сгруппированные по детекторам",
      "fixedBySeverity": "Серьезность детекторов, сработавших на исправленных проблемах в текущем снимке",
      "fixedBySeverityEarly": "Серьезность детекторов, сработавших на исправленных проблемах в целевом снимке",
      "mustBeFixedByChecker": "Маркеры, подлежащие исправлению, сгруппированные по детекторам",
      "wontBeFixedByChecker": "Маркеры не подлежащие исправлению, сгруппированные по детекторам",
      "ignoredByChecker": "Игнорируемые проблемы, сгруппированные по детекторам"
    }
  }
})scheme";

// The array sizes, 4 and 6, fix how many titles each accessor's span has; the brace lists in
// ReportSchemeStartUp fill them in order.
struct SchemeState {
  std::array<std::string, 4> single_columns;
  std::array<std::string, 6> comparison_columns;
  // Starting as an empty object means ReportScheme returns an object with no keys, not a null
  // value, when start-up has not run.
  formats::Json scheme = formats::Json::object();
};

// The local static is initialised once, on the first call, even when several threads call at the
// same time.
SchemeState& State() {
  // The object is never deleted, so the spans and references the accessors return stay usable for
  // the rest of the process, including while other statics are destroyed at exit.
  static SchemeState* state = new SchemeState;
  return *state;
}

}  // namespace

void ReportSchemeStartUp() {
  SchemeState& s = State();
  // The scheme is emptied first; on success it is replaced whole at the end, and on failure the
  // process aborts, so no partly decoded scheme is left behind.
  s.scheme = formats::Json::object();
  constexpr std::string_view kTotal = "Total";
  constexpr std::string_view kWithComments = " (with comments)";
  // For example kTotal plus " V1" gives "Total V1", which the comparison titles then extend with
  // kWithComments to "Total V1 (with comments)".
  const std::string v1 = std::string(kTotal) + " V1";
  const std::string v2 = std::string(kTotal) + " V2";
  // Assigning a brace list replaces every element; a list shorter than the array would still
  // compile and leave the last titles as empty strings, so its length must match the array size.
  s.single_columns = {"Severity", "Reliability", std::string(kTotal),
                      std::string(kTotal) + std::string(kWithComments)};
  // The six titles come in pairs per version, V1 before V2, each plain total ahead of its
  // with-comments variant.
  s.comparison_columns = {"Severity", "Reliability",
                          v1,         v1 + std::string(kWithComments),
                          v2,         v2 + std::string(kWithComments)};
  // The literal is decoded on each start-up call, not at compile time; a Result holding an error
  // and a value that decodes to something other than an object, such as an array, both take the
  // abort path.
  Result<formats::Json> scheme = formats::ParseJson(kSchemeDocument);
  if (!scheme || !scheme->is_object()) {
    WriteStderrLine("the built-in report scheme does not decode");
    // std::abort ends the process at once, without running exit handlers.
    std::abort();
  }
  // Only this assignment makes the decoded document visible through ReportScheme.
  s.scheme = *std::move(scheme);
}

// The span views the state's own array, so its length is four whether or not start-up has run, and
// it sees later rebuilds.
std::span<const std::string> SingleReportColumns() { return State().single_columns; }

// Six elements, with the same storage rules as SingleReportColumns.
std::span<const std::string> ComparisonColumns() { return State().comparison_columns; }

// The reference stays valid for the whole process, but a later ReportSchemeStartUp call reassigns
// the object it refers to.
const formats::Json& ReportScheme() { return State().scheme; }

}  // namespace rv::report
