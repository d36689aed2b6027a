// The command-line parser over the program's real command tree. The input
// holds the arguments, separated by NUL bytes (the one byte an argument
// cannot contain); an argument that starts with "=" is instead a variable of
// the environment the parser sees ("=NAME=VALUE"). Parsing never runs an
// action: every action of the tree is replaced by one that reports a
// finding. A run outcome names a command that has an action, and every other
// outcome renders.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "cli/app.h"
#include "cli/command_line.h"
#include "fuzz_support.h"

namespace {

using rv::cli::CommandSpec;

void DisarmActions(std::vector<CommandSpec>& commands) {
  for (CommandSpec& c : commands) {
    if (c.action) {
      c.action = [](const rv::cli::ParsedCommand&) -> rv::Result<void> {
        rv::fuzz::Finding("parsing ran an action");
      };
    }
    DisarmActions(c.subcommands);
  }
}

const rv::cli::AppSpec& App() {
  static const rv::cli::AppSpec app = [] {
    rv::cli::RunValues run;
    rv::cli::AppSpec built = rv::cli::BuildApp(&run);
    DisarmActions(built.commands);
    rv::fuzz::Check(rv::cli::ValidateAppSpec(built).has_value(), "the command tree is invalid");
    return built;
  }();
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> env;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    if (piece.starts_with('=')) {
      const size_t eq = piece.find('=', 1);
      env[std::string(piece.substr(1, eq == std::string_view::npos ? eq : eq - 1))] =
          eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1));
    } else {
      args.emplace_back(piece);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const rv::EnvLookup lookup = rv::MapEnv(std::move(env));

  const rv::cli::AppSpec& app = App();
  const rv::cli::ParseOutcome outcome = rv::cli::Parse(app, args, lookup);
  if (outcome.kind == rv::cli::OutcomeKind::kRun) {
    rv::fuzz::Check(!outcome.command.levels.empty(), "a run outcome without a command");
    rv::fuzz::Check(static_cast<bool>(outcome.command.Command().action),
                    "a run outcome for a command without an action");
    return 0;
  }
  const rv::cli::OutcomeOutput output = rv::cli::RenderOutcome(app, outcome);
  rv::fuzz::Check(!output.out.empty() || !output.err.empty(), "an outcome that prints nothing");
  return 0;
}
