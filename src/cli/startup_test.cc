#include "cli/startup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/checkers_help.h"
#include "formats/schemas.h"
#include "report/report_scheme.h"
#include "sql/drivers.h"

namespace rv::cli {
namespace {

TEST(StartUpTest, StepsRunInTheDocumentedOrderAndBuildTheirState) {
  std::vector<std::string_view> names;
  for (const auto& s : StartUpSteps()) names.push_back(s.name);
  // The language first, then the record layer and the SQL drivers; the
  // server modules around the catalogue and the schemas; the storage key
  // check after the server modules, and the report settings right after it.
  EXPECT_EQ(names.front(), "interface language");
  EXPECT_EQ(names.at(1), "record layer");
  EXPECT_EQ(names.at(2), "SQL drivers");
  auto at = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  const std::vector<std::string_view> before_catalogue = {"authorization policy",
                                                          "shutdown handlers", "key-value lock"};
  const std::vector<std::string_view> after_schemas = {"server store",
                                                       "metrics",
                                                       "automatic migrations",
                                                       "REST authorization names",
                                                       "authorization",
                                                       "sources",
                                                       "search",
                                                       "clean-up"};
  auto in_order = [&](const std::vector<std::string_view>& group) {
    for (size_t i = 0; i + 1 < group.size(); ++i) EXPECT_EQ(at(group[i]) + 1, at(group[i + 1]));
  };
  in_order(before_catalogue);
  in_order(after_schemas);
  EXPECT_LT(at(before_catalogue.back()), at("warning-class help catalogue"));
  EXPECT_LT(at("warning-class help catalogue"), at("schemas"));
  EXPECT_LT(at("schemas"), at(after_schemas.front()));
  EXPECT_LT(at(after_schemas.back()), at("immutable storage keys"));
  EXPECT_EQ(at("immutable storage keys") + 1, at("report scheme and PDF-export settings"));

  RunStartUpSteps();
  EXPECT_NE(formats::FindSchemaFile("roles.proto"), nullptr);
  EXPECT_GT(checkers::HelpCount(), 0u);
  EXPECT_FALSE(report::ReportScheme().empty());
  EXPECT_EQ(sql::DriverNames(), (std::vector<std::string>{"postgres", "sqlite3"}));
  RunStartUpSteps();  // a second run changes nothing and does not fail
  EXPECT_EQ(sql::DriverNames(), (std::vector<std::string>{"postgres", "sqlite3"}));
}

}  // namespace
}  // namespace rv::cli
