#include "cli/app.h"

#include <gtest/gtest.h>

#include "cli/syntax_help.h"
#include "engine/environments.h"
#include "engine/rule_context.h"
#include "rules/program.h"

namespace rv::cli {
namespace {

TEST(AppTest, TheTreeIsConsistent) {
  RunValues run;
  const AppSpec app = BuildApp(&run);
  EXPECT_TRUE(ValidateAppSpec(app)) << ValidateAppSpec(app).error().Message();
  EXPECT_NE(app.version.find('.'), std::string::npos);
}

// The examples the syntax help gives are rules the engine compiles.
TEST(AppTest, SyntaxHelpExamplesCompile) {
  const std::string_view help = RuleSyntaxHelp();
  const size_t first = help.find("unprocessed() && // ");
  const size_t sep = help.find(";;", first);
  const size_t second = help.find("unprocessed() && set_status_if");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(sep, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  engine::RuleContext ctx(NewLogger({}, {}));
  const auto pair = engine::NewPairEnvironment(&ctx);
  const auto single = engine::NewSingleEnvironment(&ctx);
  auto replicate = rules::Compile(help.substr(first, sep - first), pair);
  EXPECT_TRUE(replicate) << replicate.error().Message();
  auto modify = rules::Compile(help.substr(second), single);
  EXPECT_TRUE(modify) << modify.error().Message();
  EXPECT_EQ(help.back(), ')');  // the command adds the one line feed
}

}  // namespace
}  // namespace rv::cli
