/*
 * Tests that the built command tree and the auth and status option tables pass ValidateAppSpec,
 * and that option usage texts follow the interface language chosen before the tables are built.
 * They also test that the rule syntax help names every function of both rule environments in its
 * sections' order, and that its two examples compile as rules.
 */
#include "cli/app.h"

#include <gtest/gtest.h>

#include "cli/ai_command.h"
#include "cli/syntax_help.h"
#include "engine/environments.h"
#include "engine/rule_context.h"
#include "rules/program.h"
#include "support/config/language.h"

namespace rv::cli {
namespace {

// The streamed message is evaluated only when the check fails, so error() is never called on a
// successful result.
TEST(AppTest, TheTreeIsConsistent) {
  RunValues run;
  const AppSpec app = BuildApp(&run);
  EXPECT_TRUE(ValidateAppSpec(app)) << ValidateAppSpec(app).error().Message();
  EXPECT_NE(app.version.find('.'), std::string::npos);
}

// Joins primary names with single spaces and leaves aliases out, so options named user and
// password give "user password".
std::string Names(const std::vector<OptionSpec>& options) {
  std::string s;
  for (const auto& o : options) s += (s.empty() ? "" : " ") + o.name;
  return s;
}

// Each vector keeps the usage texts of the language current when NewAuthFlags ran, so switching to
// "en" after building the Russian one leaves its texts as they were.
TEST(AppTest, AiOptionsFollowTheInterfaceLanguage) {
  config::SetCurrentLanguageForTesting("ru");
  const std::vector<OptionSpec> ru = NewAuthFlags();
  config::SetCurrentLanguageForTesting("en");
  const std::vector<OptionSpec> en = NewAuthFlags();
  EXPECT_EQ(Names(en), "ssl-ca-certs user password token host grpc ldap");
  EXPECT_EQ(en[1].usage, "Valid user name");
  EXPECT_EQ(ru[1].usage, "Действительное имя пользователя");
  // Index 4 is "host" in the order checked just above.
  EXPECT_EQ(en[4].env_var, "TROVIR_HOST_NAME");
  EXPECT_EQ(Names(StatusOptions()),
            "project branch snapshot marker save prompt-only with-traces code-size llm-model "
            "llm-api llm-token llm-timeout");
  // The ai group's branch has no default, unlike the review commands'.
  EXPECT_TRUE(StatusOptions()[1].default_value.empty());
  // Every default parses as its kind.
  AppSpec app;
  // A hidden ai group holding the auth flags and a status subcommand is validated, so every
  // non-list default goes through its kind's parser.
  app.commands.push_back(
      CommandSpec{.name = "ai",
                  .hidden = true,
                  .options = NewAuthFlags(),
                  .subcommands = {CommandSpec{.name = "status", .options = StatusOptions()}}});
  EXPECT_TRUE(ValidateAppSpec(app)) << ValidateAppSpec(app).error().Message();
}

// The help names every function either environment offers and the methods
// of time values, in its sections' order, and ends with one line feed when
// printed.
TEST(AppTest, SyntaxHelpCoversBothEnvironments) {
  const std::string_view help = RuleSyntaxHelp();
  engine::RuleContext ctx(NewLogger({}, {}));
  // Each name must appear followed by "(", so a mention of the name in prose alone does not
  // satisfy the check.
  for (const auto& env : {engine::NewPairEnvironment(&ctx), engine::NewSingleEnvironment(&ctx)}) {
    for (const std::string& name : env.FunctionNames()) {
      SCOPED_TRACE(name);
      EXPECT_NE(help.find(name + "("), std::string_view::npos);
    }
  }
  for (const char* method : {"Before", "After", "Equal", "IsZero", "Unix"}) {
    SCOPED_TRACE(method);
    EXPECT_NE(help.find(method), std::string_view::npos);
  }
  // Section order is checked by comparing the offsets of the headings in the help text.
  const size_t replicate = help.find("РЕЖИМ REPLICATE");
  const size_t modify = help.find("РЕЖИМ MODIFY");
  const size_t example = help.find("Пример:");
  ASSERT_NE(replicate, std::string_view::npos);
  EXPECT_LT(replicate, modify);
  EXPECT_LT(modify, example);
  EXPECT_NE(example, std::string_view::npos);
  // The help text itself ends without a line feed; the command that prints it adds the one line
  // feed.
  EXPECT_NE(help.back(), '\n');
}

// The examples the syntax help gives are rules the engine compiles.
TEST(AppTest, SyntaxHelpExamplesCompile) {
  const std::string_view help = RuleSyntaxHelp();
  // The first example runs from its start up to the ";;" separator and is compiled against the
  // pair environment; the second runs to the end of the help and is compiled against the single
  // one.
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
