#include "cli/startup.h"

#include <gtest/gtest.h>

#include "base/checkers_help.h"
#include "formats/schemas.h"
#include <algorithm>

namespace rv::cli {
namespace {

TEST(StartUpTest, StepsRunInTheDocumentedOrderAndBuildTheirState) {
  std::vector<std::string_view> names;
  for (const auto& s : StartUpSteps()) names.push_back(s.name);
  // The language first; the server modules around the catalogue and the
  // schemas; the storage key check after the server modules.
  EXPECT_EQ(names.front(), "interface language");
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("server modules before the catalogue"), at("warning-class help catalogue"));
  EXPECT_LT(at("warning-class help catalogue"), at("schemas"));
  EXPECT_LT(at("schemas"), at("server modules after the schemas"));
  EXPECT_LT(at("server modules after the schemas"), at("immutable storage keys"));

  RunStartUpSteps();
  EXPECT_NE(formats::FindSchemaFile("roles.proto"), nullptr);
  EXPECT_GT(checkers::HelpCount(), 0u);
  RunStartUpSteps();  // a second run changes nothing and does not fail
}

}  // namespace
}  // namespace rv::cli
