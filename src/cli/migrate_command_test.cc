/*
 * Runs the migrate group through the real parser, with a connector that records each URL it is
 * given and then either refuses or opens a fake database over a scripted executor. The tests check
 * that the folder argument is judged before any connection is made. They check that any casing of
 * true in TROVIR_NO_REVIEW_SAVE makes both commands succeed without touching the folder or the
 * connector. They also check that restore refuses save's switches at parse time, and that --force
 * with --merge needs an existing store.
 */
#include "cli/migrate_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "migrate/store.h"
#include "support/captured_log.h"
#include "support/fake_executor.h"
#include "support/migrate/statements.h"
#include "support/temp_folder.h"

namespace rv::cli {
namespace {

using test_support::FakeDatabase;
using test_support::FakeExecutor;

class MigrateCommandTest : public ::testing::Test {
 protected:
  // Parses the arguments against an application with only the migrate
  // group and runs the action, as the entry point would.
  Result<void> Run(std::vector<std::string> args, std::string no_review_save = "") {
    std::map<std::string, std::string, std::less<>> vars;
    // The variable reaches only the command's own lookup; Parse below is given an empty
    // environment.
    if (!no_review_save.empty()) vars["TROVIR_NO_REVIEW_SAVE"] = no_review_save;
    app_.commands = {MigrateCommand(
        [this](const Context&, std::string_view url) -> Result<std::unique_ptr<sql::Database>> {
          urls_.emplace_back(url);
          // With database_ left false, every connection fails with this message, which the tests
          // match.
          if (!database_) return Fail("failed to connect: refused");
          return std::unique_ptr<sql::Database>(std::make_unique<FakeDatabase>(&exec_));
        },
        MapEnv(vars))};
    const ParseOutcome outcome = Parse(app_, args, MapEnv({}));
    // A non-run outcome, such as a usage error, is rendered so its text can be checked; the error
    // falls back to "no error" when the rendering carries none.
    if (outcome.kind != OutcomeKind::kRun) {
      const OutcomeOutput out = RenderOutcome(app_, outcome);
      usage_out_ = out.out;
      return Fail(out.error.value_or(Error("no error")));
    }
    return outcome.command.Command().action(outcome.command);
  }

  AppSpec app_;
  test_support::TempFolder temp_{"rv-cli-migrate"};
  // The store folder, not made yet.
  const std::string folder_ = temp_.Path("store");
  FakeExecutor exec_;
  bool database_ = false;
  std::vector<std::string> urls_;
  std::string usage_out_;
};

TEST_F(MigrateCommandTest, MissingFolderComesFirst) {
  for (const char* command : {"save", "restore"}) {
    for (const char* variable : {"", "true"}) {
      SCOPED_TRACE(std::string(command) + " " + variable);
      // No folder argument and an empty one must give the same error.
      for (const auto& args : {std::vector<std::string>{"migrate", command},
                               std::vector<std::string>{"migrate", command, ""}}) {
        const Result<void> r = Run(args, variable);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "missing output file");
      }
    }
  }
  EXPECT_TRUE(urls_.empty());
}

TEST_F(MigrateCommandTest, NoReviewSaveMakesBothCommandsDoNothing) {
  for (const char* command : {"save", "restore"}) {
    for (const char* value : {"TrUe", "True", "TRUE"}) {
      SCOPED_TRACE(std::string(command) + " " + value);
      EXPECT_TRUE(Run({"migrate", command, "--pg", "postgresql://h/db", folder_}, value));
      // The no-op run does not create the folder.
      EXPECT_FALSE(std::filesystem::exists(folder_));
    }
  }
  EXPECT_TRUE(urls_.empty());
  // Other values run the command: here the connection is refused.
  for (const char* value : {"1", "yes"}) {
    SCOPED_TRACE(value);
    const Result<void> r = Run({"migrate", "save", "--pg", "postgresql://h/db", folder_}, value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "failed to connect: refused");
  }
  EXPECT_EQ(urls_, (std::vector<std::string>{"postgresql://h/db", "postgresql://h/db"}));
}

TEST_F(MigrateCommandTest, RestoreTakesNeitherForceNorMerge) {
  for (const char* option : {"--force", "--merge"}) {
    SCOPED_TRACE(option);
    const Result<void> r = Run({"migrate", "restore", option, folder_});
    ASSERT_FALSE(r);
    EXPECT_EQ(usage_out_.rfind("Incorrect Usage:", 0), 0u) << usage_out_;
  }
  EXPECT_TRUE(urls_.empty());
}

TEST_F(MigrateCommandTest, ForceWithMergeMergesIntoTheFolder) {
  database_ = true;
  test_support::CapturedLog log;
  // Merge needs a store, and then merges into it.
  const Result<void> missing = Run({"migrate", "save", "--force", "--merge", folder_});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("cannot open DB: ", 0), 0u)
      << missing.error().Message();
  EXPECT_FALSE(std::filesystem::exists(folder_));
  // Once the store exists and each save query is answered with an empty table, the second run
  // succeeds.
  ASSERT_TRUE(migrate::Store::Open(folder_, {}));
  for (std::string_view query :
       {migrate::testing::kSaveReviewsQuery, migrate::testing::kSaveCommentsQuery,
        migrate::testing::kSaveRelationsQuery})
    exec_.Answer(std::string(query), FakeExecutor::Table{});
  const Result<void> present = Run({"migrate", "save", "--force", "--merge", folder_});
  EXPECT_TRUE(present) << present.error().Message();
  size_t merges = 0;
  // Counts each occurrence by searching again from one past the last match.
  for (size_t at = 0;
       (at = log.Text().find("Merge strategy will be used", at)) != std::string::npos; ++at)
    ++merges;
  EXPECT_EQ(merges, 2u);  // once per run
  // No --pg is given, so both connections, one per run, were asked for an empty URL.
  EXPECT_EQ(urls_, (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace rv::cli
