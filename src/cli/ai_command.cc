#include "cli/ai_command.h"

#include "cli/option_builders.h"
#include "config/localized_text.h"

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

std::vector<OptionSpec> NewContextFlags() {
  namespace t = config::text;
  return {Text("project", t::kProjectNameOrID.Get()), Text("branch", t::kBranchNameOrID.Get()),
          Text("snapshot", t::kSnapshotNameOrID.Get()), Text("marker", "Marker id or pattern")};
}

std::vector<OptionSpec> StatusOptions() {
  std::vector<OptionSpec> out = NewContextFlags();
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
  out.insert(out.end(), std::begin(more), std::end(more));
  return out;
}

}  // namespace rv::cli
