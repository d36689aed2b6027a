#include "cli/app.h"

#include <unistd.h>

#include <cstdlib>

#include "base/logger.h"
#include "cli/review_commands.h"
#include "cli/startup.h"
#include "cli/syntax_help.h"
#include "client/login.h"
#include "config/localized_text.h"
#include "config/options.h"
#include "formats/version.h"
#include "server/services/interrupt.h"

namespace rv::cli {
namespace {

void WriteTo(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(n);
  }
}
void WriteOut(std::string_view text) { WriteTo(1, text); }
void WriteErr(std::string_view text) {
  if (text.empty()) return;
  std::string line(text);
  if (line.back() != '\n') line.push_back('\n');
  WriteTo(2, line);
}

std::vector<OptionSpec> GlobalOptions() {
  auto opt = [](std::string name, OptionKind kind, std::string usage) {
    OptionSpec o;
    o.name = std::move(name);
    o.kind = kind;
    o.usage = std::move(usage);
    o.global = true;
    if (kind == OptionKind::kSwitch) o.default_value = "false";
    return o;
  };
  std::vector<OptionSpec> out;
  out.push_back(opt("debug", OptionKind::kSwitch, "Enabled debug output"));
  out.push_back(opt("log-file", OptionKind::kText, "Define log file for output"));
  out.push_back(
      opt("host", OptionKind::kText, "Defines URL to trovir server. Format: http://host:port"));
  OptionSpec user = opt("user", OptionKind::kText,
                        "User login. When using env variable TROVIR_AUTH_CREDS the format is "
                        "TROVIR_AUTH_CREDS=<login>:<password>");
  user.default_value = "admin";
  user.shown_default = "admin";
  user.env_var = "TROVIR_AUTH_CREDS";
  out.push_back(user);
  out.push_back(opt("password", OptionKind::kText, "User password"));
  OptionSpec ldap = opt("ldap_server", OptionKind::kText, "Server for LDAP authentication");
  ldap.env_var = "TROVIR_LDAP_SERVER";
  out.push_back(ldap);
  OptionSpec token = opt("token", OptionKind::kText, "Defines access token for trovir server");
  token.env_var = "TROVIR_AUTH_TOKEN";
  out.push_back(token);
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

// Before the command runs: the process logger, handed to the shutdown
// module as well.
Result<void> BeforeHook(const ParseOutcome& outcome, RunValues* run) {
  run->debug = outcome.command.globals.Switch("debug");
  run->log_file = outcome.command.globals.Text("log-file");
  // Nothing may be written before the run's files are known to be distinct:
  // the log file opened below would otherwise append to an input or be
  // overwritten by an output.
  if (outcome.kind == OutcomeKind::kRun && outcome.command.Command().files) {
    std::vector<RunFile> files = outcome.command.Command().files(outcome.command);
    files.push_back({.role = "log file", .path = run->log_file, .written = true});
    RV_TRY(CheckDistinctFiles(files));
  }
  LoggerConfiguration config;
  config.debug = run->debug;
  config.log_file = run->log_file;
  config.log_level = "info";
  config.module = "reviewer";
  SetupLogger(config, config::text::kLogFileLocation.Get());
  services::SetInterruptLogger(std::make_unique<services::ProcessLogger>(GlobalLogger()));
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
  if (const char* creds = std::getenv("TROVIR_AUTH_CREDS")) login.auth_creds = creds;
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
  // In the order the help lists them.
  app.commands.push_back(SyntaxCommand());
  app.commands.push_back(InvariantsCommand(run));
  app.commands.push_back(ModifyCommand(run));
  app.commands.push_back(ReplicateCommand(run));
  return app;
}

int RunMain(const std::vector<std::string>& args) {
  RunStartUpSteps();
  if (const char* dbg = std::getenv("TROVIR_DEBUG"); dbg && std::string_view(dbg) == "true") {
    WriteOut("You may attach debugger. Enter any symbol to continue....");
    char c;
    (void)!::read(0, &c, 1);
  }
  if (const char* port = std::getenv("TROVIR_GPRC_PORT")) ::setenv("TROVIR_GRPC_PORT", port, 1);
  config::Init();

  RunValues run;
  const AppSpec app = BuildApp(&run);
  const ParseOutcome outcome = Parse(app, args, ProcessEnvironment());
  auto fail = [](const Error& e) {
    WriteStderrLine(Format("Failed with error:%v", Errorf("reviewer failed: %w", e)));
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
      if (out.exit_status == 3) return 3;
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
