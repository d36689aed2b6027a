/*
 * Builds the hidden ai group and runs its status subcommand. NewAuthFlags gives the group-level
 * connection options, while NewContextFlags and StatusOptions give the subcommand's selection and
 * prompt options; AiCommand joins them with RunStatus as the action. RunStatus reads the
 * connection values from the ai level and the selection, trace choice and code size from its own
 * level, logs in once, then passes both records to client::AiStatus.
 */
#include "cli/ai_command.h"

#include "base/context.h"
#include "base/logger.h"
#include "cli/option_builders.h"
#include "client/ai_status.h"
#include "config/localized_text.h"
#include "net/auth_values.h"

namespace rv::cli {

std::vector<OptionSpec> NewAuthFlags() {
  namespace t = config::text;
  return {
      Text("ssl-ca-certs", t::kTrustedCACertPath.Get()),
      Text("user", t::kValidUserName.Get()),
      Text("password", t::kValidUserPassword.Get()),
      WithEnv(Text("token", t::kValidAuthToken.Get()), "TROVIR_AUTH_TOKEN"),
      // The help shows the host part only.
      WithEnv(WithShownDefault(Text("host", t::kValidHostName.Get()), "http://127.0.0.1:8080",
                               "127.0.0.1"),
              "TROVIR_HOST_NAME"),
      WithEnv(WithShownDefault(Opt("grpc", OptionKind::kUint, t::kGRPCPort.Get()), "3002", "3002"),
              "TROVIR_GRPC_PORT"),
      Switch("ldap", t::kUseLDAP.Get()),
  };
}

// The marker usage is a fixed English text, unlike the three localized usages beside it.
std::vector<OptionSpec> NewContextFlags() {
  namespace t = config::text;
  return {Text("project", t::kProjectNameOrID.Get()), Text("branch", t::kBranchNameOrID.Get()),
          Text("snapshot", t::kSnapshotNameOrID.Get()), Text("marker", "Marker id or pattern")};
}

std::vector<OptionSpec> StatusOptions() {
  std::vector<OptionSpec> out = NewContextFlags();
  // code-size defaults to 0; llm-timeout takes 15m when not given, and help shows that default as
  // 15m0s.
  const OptionSpec more[] = {
      Text("save", "Save result to specified file. If not specified, result is printed to stdout"),
      Switch("prompt-only", "Generates only prompt for each marker"),
      Switch("with-traces", "Include traces in prompt"),
      WithDefault(
          Opt("code-size", OptionKind::kInt, "Defines number of code lines to include in prompt"),
          "0"),
      Text("llm-model", "Model name"),
      Text("llm-api", "LLM api endpoint"),
      Text("llm-token", "API token"),
      WithShownDefault(Opt("llm-timeout", OptionKind::kDuration,
                           "Global timeout for each LLM request (by default 15 minute)"),
                       "15m", "15m0s"),
  };
  // Appended after the selection options, so status lists project, branch, snapshot and marker
  // first.
  out.insert(out.end(), std::begin(more), std::end(more));
  return out;
}

namespace {

Result<void> RunStatus(const ParsedCommand& command) {
  // Connection options are given between ai and status, so they sit in the ai level's values;
  // without that level the action fails rather than reading options that are absent.
  const OptionValues* group = command.LevelOptions("ai");
  if (group == nullptr) return Fail("ai status runs only inside the ai group");
  net::AuthValues auth;
  auth.ssl_ca_certs_path = group->Text("ssl-ca-certs");
  auth.user = group->Text("user");
  auth.password = group->Text("password");
  auth.token = group->Text("token");
  auth.host = group->Text("host");
  auth.grpc = group->Uint("grpc");
  auth.ldap = group->Switch("ldap");

  const OptionValues& o = command.Options();
  client::AiStatusOptions status;
  status.selection = {.project = o.Text("project"),
                      .branch = o.Text("branch"),
                      .snapshot = o.Text("snapshot"),
                      .marker = o.Text("marker")};
  status.traces =
      o.Switch("with-traces") ? report::TraceCode::kFetch : report::TraceCode::kLeaveOut;
  status.code_size = o.Int("code-size");

  const Context ctx = Context::Background();
  // Only success matters here: the returned token is dropped and AiStatus gets the same auth
  // record. A failure is wrapped as fatal, so RunMain's EndIfFatal ends the run with its message.
  if (Result<std::string> token = client::Auth(ctx, auth); !token)
    return Fail(FatalErrorf("Failed to authenticate at Trovir server: %v", token.error()));
  return client::AiStatus(ctx, auth, status);
}

}  // namespace

CommandSpec AiCommand() {
  CommandSpec status;
  status.name = "status";
  status.usage = "Request status of markers from LLM model(s)";
  status.options = StatusOptions();
  status.action = RunStatus;

  CommandSpec ai;
  ai.name = "ai";
  ai.usage = "AI-related tools for review";
  ai.hidden = true;
  // The connection options belong to ai itself, not to status, matching where RunStatus looks them
  // up.
  ai.options = NewAuthFlags();
  ai.subcommands.push_back(std::move(status));
  return ai;
}

}  // namespace rv::cli
