// The column titles of report tables and the report scheme: which report
// fields and tables exist, in which order, and their titles in English and
// Russian. Made once at start-up; no command of the tool reads them.
#pragma once

#include <span>
#include <string>

#include "formats/rest/json_fields.h"

namespace rv::report {

// Makes the column titles and decodes the built-in scheme; before it, the
// titles are empty texts and the scheme an empty object. A scheme that did
// not decode would be a fault of the program: it aborts.
void ReportSchemeStartUp();

// "Severity", "Reliability", "Total", "Total (with comments)".
std::span<const std::string> SingleReportColumns();
// "Severity", "Reliability", then "Total" with " V1", " V1 (with comments)",
// " V2" and " V2 (with comments)".
std::span<const std::string> ComparisonColumns();

// The decoded scheme: "fieldsOrder" (field keys in display order, "-"
// between groups), "tablesOrder" (table keys in display order) and
// "displayName" ("en" and "ru", each from every field and table key to its
// title).
const formats::Json& ReportScheme();

}  // namespace rv::report
