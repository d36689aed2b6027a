/*
 * Checks that start-up leaves a well-formed scheme and the expected column titles. Each test calls
 * ReportSchemeStartUp itself, so neither depends on the other having run first.
 */
#include "report/report_scheme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace rv::report {
namespace {

using ::testing::ElementsAre;

TEST(ReportSchemeTest, DecodesWithEveryFieldAndTableTitledInBothLanguages) {
  ReportSchemeStartUp();
  const formats::Json& scheme = ReportScheme();
  ASSERT_TRUE(scheme.is_object());
  // Exactly three top-level keys: fieldsOrder, tablesOrder and displayName.
  EXPECT_EQ(scheme.size(), 3u);
  const formats::Json& fields = scheme.at("fieldsOrder");
  const formats::Json& tables = scheme.at("tablesOrder");
  // 33 entries: 25 field keys plus the 8 "-" separators that the next line counts.
  ASSERT_EQ(fields.size(), 33u);
  EXPECT_EQ(std::count(fields.begin(), fields.end(), "-"), 8);
  EXPECT_EQ(fields.front(), "totalCountSource");
  EXPECT_EQ(fields.back(), "mustBeAnalyzedDiff");
  ASSERT_EQ(tables.size(), 9u);
  EXPECT_EQ(tables.front(), "checkersStats");
  EXPECT_EQ(tables.back(), "ignoredByChecker");
  for (const char* language : {"en", "ru"}) {
    SCOPED_TRACE(language);
    const formats::Json& names = scheme.at("displayName").at(language);
    // 34 titles per language, the 25 field keys plus the 9 table keys, with no extras; the loops
    // below check that each key is among them.
    EXPECT_EQ(names.size(), 34u);
    for (const formats::Json& key : fields) {
      if (key == "-") continue;
      EXPECT_TRUE(names.contains(key)) << key;
    }
    for (const formats::Json& key : tables) EXPECT_TRUE(names.contains(key)) << key;
  }
  EXPECT_EQ(scheme["displayName"]["en"]["wontBeFixed"],
            "Number of 'Won't fix' issues in the current snapshot");
  EXPECT_EQ(scheme["displayName"]["ru"]["checkersStats"], "Группировка по детекторам");
}

TEST(ReportSchemeTest, ColumnTitles) {
  ReportSchemeStartUp();
  EXPECT_THAT(SingleReportColumns(),
              ElementsAre("Severity", "Reliability", "Total", "Total (with comments)"));
  EXPECT_THAT(ComparisonColumns(),
              ElementsAre("Severity", "Reliability", "Total V1", "Total V1 (with comments)",
                          "Total V2", "Total V2 (with comments)"));
}

}  // namespace
}  // namespace rv::report
