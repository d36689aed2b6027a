#include "cli/ai_command.h"

#include "config/localized_text.h"

namespace rv::cli {
namespace {

OptionSpec Opt(std::string name, OptionKind kind, std::string_view usage) {
  OptionSpec o{.name = std::move(name), .kind = kind, .usage = std::string(usage)};
  if (kind == OptionKind::kSwitch) o.default_value = "false";
  return o;
}

}  // namespace

std::vector<OptionSpec> NewAuthFlags() {
  namespace t = config::text;
  std::vector<OptionSpec> out;
  out.push_back(Opt("ssl-ca-certs", OptionKind::kText, t::kTrustedCACertPath.Get()));
  out.push_back(Opt("user", OptionKind::kText, t::kValidUserName.Get()));
  out.push_back(Opt("password", OptionKind::kText, t::kValidUserPassword.Get()));
  OptionSpec token = Opt("token", OptionKind::kText, t::kValidAuthToken.Get());
  token.env_var = "TROVIR_AUTH_TOKEN";
  out.push_back(token);
  OptionSpec host = Opt("host", OptionKind::kText, t::kValidHostName.Get());
  host.default_value = "http://127.0.0.1:8080";
  host.shown_default = "127.0.0.1";  // the help shows the host part only
  host.env_var = "TROVIR_HOST_NAME";
  out.push_back(host);
  OptionSpec grpc = Opt("grpc", OptionKind::kUint, t::kGRPCPort.Get());
  grpc.default_value = "3002";
  grpc.shown_default = "3002";
  grpc.env_var = "TROVIR_GRPC_PORT";
  out.push_back(grpc);
  out.push_back(Opt("ldap", OptionKind::kSwitch, t::kUseLDAP.Get()));
  return out;
}

std::vector<OptionSpec> NewContextFlags() {
  namespace t = config::text;
  return {Opt("project", OptionKind::kText, t::kProjectNameOrID.Get()),
          Opt("branch", OptionKind::kText, t::kBranchNameOrID.Get()),
          Opt("snapshot", OptionKind::kText, t::kSnapshotNameOrID.Get()),
          Opt("marker", OptionKind::kText, "Marker id or pattern")};
}

std::vector<OptionSpec> StatusOptions() {
  std::vector<OptionSpec> out = NewContextFlags();
  out.push_back(
      Opt("save", OptionKind::kText,
          "Save result to specified file. If not specified, result is printed to stdout"));
  out.push_back(Opt("prompt-only", OptionKind::kSwitch, "Generates only prompt for each marker"));
  out.push_back(Opt("with-traces", OptionKind::kSwitch, "Include traces in prompt"));
  OptionSpec code =
      Opt("code-size", OptionKind::kInt, "Defines number of code lines to include in prompt");
  code.default_value = "0";
  out.push_back(code);
  out.push_back(Opt("llm-model", OptionKind::kText, "Model name"));
  out.push_back(Opt("llm-api", OptionKind::kText, "LLM api endpoint"));
  out.push_back(Opt("llm-token", OptionKind::kText, "API token"));
  OptionSpec timeout = Opt("llm-timeout", OptionKind::kDuration,
                           "Global timeout for each LLM request (by default 15 minute)");
  timeout.default_value = "15m";
  timeout.shown_default = "15m0s";
  out.push_back(timeout);
  return out;
}

}  // namespace rv::cli
