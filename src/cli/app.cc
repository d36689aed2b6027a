#include "cli/app.h"

#include <unistd.h>

#include <cstdlib>

#include "base/env.h"
#include "base/io.h"
#include "base/logger.h"
#include "base/run_files.h"
#include "cli/ai_command.h"
#include "cli/compare_commands.h"
#include "cli/migrate_command.h"
#include "cli/option_builders.h"
#include "cli/review_commands.h"
#include "cli/server_commands.h"
#include "cli/startup.h"
#include "cli/syntax_help.h"
#include "client/login.h"
#include "config/localized_text.h"
#include "config/options.h"
#include "formats/version.h"
#include "server/services/interrupt.h"

namespace rv::cli {
namespace {

// Best effort: a failing standard stream has no one left to tell.
void WriteOut(std::string_view text) { (void)WriteAll(STDOUT_FILENO, text); }
void WriteErr(std::string_view text) {
  if (text.empty()) return;
  std::string line(text);
  if (line.back() != '\n') line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);
}

std::vector<OptionSpec> GlobalOptions() {
  std::vector<OptionSpec> out = {
      Switch("debug", "Enabled debug output"),
      Text("log-file", "Define log file for output"),
      Text("host", "Defines URL to trovir server. Format: http://host:port"),
      WithEnv(WithShownDefault(Text("user",
                                    "User login. When using env variable TROVIR_AUTH_CREDS the "
                                    "format is TROVIR_AUTH_CREDS=<login>:<password>"),
                               "admin", "admin"),
              "TROVIR_AUTH_CREDS"),
      Text("password", "User password"),
      WithEnv(Text("ldap_server", "Server for LDAP authentication"), "TROVIR_LDAP_SERVER"),
      WithEnv(Text("token", "Defines access token for trovir server"), "TROVIR_AUTH_TOKEN"),
  };
  for (OptionSpec& o : out) o = Global(std::move(o));
  return out;
}

CommandSpec SyntaxCommand() {
  CommandSpec c;
  c.name = "syntax";
  c.usage = "Prints help information about rule syntax";
  c.action = [](const ParsedCommand&) -> Result<void> {
    WriteOut(std::string(RuleSyntaxHelp()) + "\n");
    return {};
  };
  return c;
}

// A command's error of the fatal kind, returned as it is or wrapped by the
// action, ends the run here as a fatal log line does anywhere: its own
// message at the fatal level, status 1, no after hook, no final error line.
void EndIfFatal(const Error& error) {
  if (const Error* fatal = error.Find(ErrorKind::kFatal)) GlobalLogger().Fatal(fatal->Message());
}

// The module the logger names, and its default file after.
constexpr std::string_view kLogModule = "reviewer";

// Before the command runs, in this order: the run's files walked, each
// once, and checked to be distinct; the process logger opened (handed to
// the shutdown module as well); the command's own check; the outputs
// resolved from their walks, refused where they cannot be written and kept
// for their openings (RunValues::outputs); the login.
Result<void> BeforeHook(const ParseOutcome& outcome, RunValues* run) {
  run->debug = outcome.command.globals.Switch("debug");
  run->log_file = outcome.command.globals.Text("log-file");
  // Nothing may be written before the run's files are known to be distinct:
  // the log file opened below would otherwise append to an input or be
  // overwritten by an output. Walked now, before the log takes a
  // descriptor, they are judged as they stood when the run started.
  const bool has_files = outcome.kind == OutcomeKind::kRun && outcome.command.Command().files;
  std::vector<RunFile> named;
  if (has_files) named = outcome.command.Command().files(outcome.command);
  // The file the logger will open, the day's default one included, in
  // every run that opens it: a descriptor it names must be one the run was
  // started with, open for writing.
  named.push_back({.role = "log file",
                   .path = run->log_file.empty() ? DefaultLogFilePath(kLogModule) : run->log_file,
                   .written = true,
                   .appended = true});
  std::vector<WalkedRunFile> files = WalkRunFiles(std::move(named));
  RV_TRY(CheckDistinctFiles(files));
  LoggerConfiguration config;
  config.debug = run->debug;
  config.log_file = run->log_file;
  config.log_level = "info";
  config.module = std::string(kLogModule);
  SetupLogger(config, config::text::kLogFileLocation.Get());
  services::SetInterruptLogger(std::make_unique<services::ProcessLogger>(GlobalLogger()));
  if (outcome.ignored_warning) GlobalLogger().Warn(*outcome.ignored_warning);
  if (outcome.kind == OutcomeKind::kRun && outcome.command.Command().check) {
    RV_TRY(outcome.command.Command().check(outcome.command));
  }
  // No work for an output that cannot be written.
  if (has_files) run->outputs = RV_TRY(ResolveRunFiles(std::move(files)));
  const OptionValues& g = outcome.command.globals;
  run->server_url = g.Text("host");
  run->token = g.Text("token");
  if (run->server_url.empty()) return {};
  client::LoginOptions login;
  login.server_url = run->server_url;
  login.user = g.Text("user");
  login.password = g.Text("password");
  login.ldap_server = g.Text("ldap_server");
  login.token = run->token;
  login.auth_creds = GetEnv("TROVIR_AUTH_CREDS");
  login.debug = run->debug;
  auto result = client::Login(login);
  // A failed login leaves no server in use, so no logout follows.
  run->server_url = result ? result->server_url : "";
  run->token = result ? result->token : "";
  if (!result) return Fail(result.error());
  return {};
}

}  // namespace

AppSpec BuildApp(RunValues* run) {
  AppSpec app;
  app.name = "reviewer";
  app.usage = "Trovir review help tool";
  formats::DecodeVersion();
  app.version = formats::CommandLineVersion(formats::BuildVersion());
  app.help_usage = config::text::kShowHelp.Get();
  app.version_usage = config::text::kPrintVersion.Get();
  app.global_options = GlobalOptions();
  // In the order the help lists them; a braced list builds them in order too.
  app.commands = {
      AnalyzeCommand(run),
      SyntaxCommand(),
      RenderCommand(run),
      InvariantsCommand(run),
      ModifyCommand(run),
      GetFileByIdCommand(run),
      ToMatchCommand(run),
      SafeCopyCommand(run),
      ReplicateCommand(run),
      MigrateCommand(migrate::OpenPostgres),
      DiffReviewCommand(run),
      // Built last, after the interface language is fixed: its usages follow it.
      AiCommand(),
  };
  return app;
}

int RunMain(const std::vector<std::string>& args) {
  RunStartUpSteps();
  if (GetEnv("TROVIR_DEBUG") == "true") {
    WriteOut("You may attach debugger. Enter any symbol to continue....");
    char c;
    (void)!::read(0, &c, 1);
  }
  if (std::optional<std::string> port = GetEnv("TROVIR_GPRC_PORT"))
    ::setenv("TROVIR_GRPC_PORT", port->c_str(), 1);
  config::Init();

  RunValues run;
  const AppSpec app = BuildApp(&run);
  const ParseOutcome outcome = Parse(app, args, ProcessEnv());
  auto fail = [](const Error& e) {
    WriteStderrLine(
        TrovirLogger::Message("Failed with error:%v", Errorf("reviewer failed: %w", e)));
    return 1;
  };
  if (!outcome.runs_hooks) {
    const OutcomeOutput out = RenderOutcome(app, outcome);
    WriteOut(out.out);
    WriteErr(out.err);
    if (out.error) return fail(*out.error);
    return out.exit_status;
  }
  auto before = BeforeHook(outcome, &run);
  if (!before) EndIfFatal(before.error());
  Result<void> result = before;
  int status = 0;
  if (before) {
    if (outcome.kind == OutcomeKind::kRun) {
      result = outcome.command.Command().action(outcome.command);
      if (!result) EndIfFatal(result.error());
    } else {
      const OutcomeOutput out = RenderOutcome(app, outcome);
      WriteOut(out.out);
      WriteErr(out.err);
      // An unknown command ends the process at once: no after hook.
      if (outcome.kind == OutcomeKind::kUnknownCommand) return out.exit_status;
      if (out.error) result = Fail(*out.error);
      status = out.exit_status;
    }
  }
  // After hook: log out of the server in use, whatever the command did.
  if (!run.server_url.empty()) client::Logout(run.server_url, run.token);
  if (!result) return fail(result.error());
  return status;
}

}  // namespace rv::cli
