// The declarative command-line layer: tables of commands and options, one
// parser that reads them, and text renderers for help and usage errors.
//
// Parsing has no side effects: it returns a ParseOutcome that says what the
// caller does next (run a command, print help or the version, report a usage
// error or an unknown command). The outcome also says whether the before and
// after hooks belong to it, so the caller can run the before hook first and
// then act on the outcome; because parsing only reads its arguments and the
// environment, parsing everything up front gives the same result as parsing
// each level after the hook.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/run_files.h"
#include "config/env_values.h"

namespace rv::cli {

enum class OptionKind {
  kSwitch,  // no value; "--name" is true, "--name=false" is allowed
  kText,
  kInt,       // a signed 64-bit decimal number
  kUint,      // an unsigned 64-bit decimal number
  kDuration,  // "1h30m", "15m0s", "250ms"
  kList,      // every occurrence appends one item
};

struct OptionSpec {
  std::string name;
  OptionKind kind = OptionKind::kText;
  std::vector<std::string> aliases;
  // The value when the option is neither on the command line nor in the
  // environment, in text form ("true"/"false" for a switch, a decimal number
  // for an int, one item when not empty for a list).
  std::string default_value;
  // The default the help shows; nothing is shown when absent.
  std::optional<std::string> shown_default;
  std::string usage;
  // When not empty: the variable whose value the option takes when it is not
  // on the command line and the variable exists, also when it is empty.
  std::string env_var;
  // True for the application's own options (those before the command name).
  bool global = false;
  // Accepted but not listed in the help.
  bool hidden = false;
};

class OptionValues;
struct ParsedCommand;
struct CommandSpec;

using Action = std::function<Result<void>(const ParsedCommand&)>;

struct CommandSpec {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  // Not listed among the commands, but still runs and answers help.
  bool hidden = false;
  std::vector<OptionSpec> options;
  // The positional arguments in the usage line, e.g. "[result file]".
  std::string args_usage;
  // How many positional arguments the action reads. Those past them are
  // ignored: Parse refuses one that names an option (it was meant to act)
  // and warns of the others. Set it with args_usage, one never without the
  // other (ValidateAppSpec refuses the table).
  size_t args_taken = 0;
  // A command with subcommands is a group: it takes a subcommand name after
  // its options and has no action of its own.
  std::vector<CommandSpec> subcommands;
  Action action;
  // The files a run reads and writes, named by its options and arguments;
  // checked to be distinct (the log file among them) before the log file is
  // opened, and its outputs resolved (and refused as their `refusal` words
  // it) after `check`, before the login. Empty for commands without files.
  std::function<std::vector<RunFile>(const ParsedCommand&)> files;
  // Refuses a run by its options and arguments once the log is open, before
  // the login and before anything is read. Empty: nothing to check.
  std::function<Result<void>(const ParsedCommand&)> check;
};

struct AppSpec {
  std::string name = "reviewer";
  std::string usage;
  std::string version;
  // Usage texts of the built-in "help" and "version" options, in the
  // interface language the caller chose.
  std::string help_usage = "Show help";
  std::string version_usage = "Print version the program";
  std::vector<OptionSpec> global_options;
  std::vector<CommandSpec> commands;
};

// The built-in help command of every level ("help", alias "h").
const CommandSpec& HelpCommand();

// Checks a table for mistakes a parser cannot resolve: empty or duplicate
// names and aliases at one level (the built-in help and version included), a
// global flag that does not match where the option is declared, a default
// that does not parse as the option's kind, a group with an action or with
// arguments.
Result<void> ValidateAppSpec(const AppSpec& app);

// One option's value after parsing.
struct OptionValue {
  enum class Source { kDefault, kEnvironment, kCommandLine };
  OptionKind kind = OptionKind::kText;
  Source source = Source::kDefault;
  std::string text;                // kText
  bool on = false;                 // kSwitch
  int64_t number = 0;              // kInt
  uint64_t unsigned_number = 0;    // kUint
  config::Duration duration{};     // kDuration
  std::vector<std::string> items;  // kList
};

// The values of one level's options, by primary name. Asking for a name the
// level does not declare is a programmer error (asserted; yields a zero value).
class OptionValues {
 public:
  const std::string& Text(std::string_view name) const;
  bool Switch(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  uint64_t Uint(std::string_view name) const;
  config::Duration DurationValue(std::string_view name) const;
  const std::vector<std::string>& List(std::string_view name) const;
  // True when the value came from the command line or the environment.
  bool IsSet(std::string_view name) const;
  const OptionValue* Find(std::string_view name) const;

  OptionValue& Slot(const std::string& name) { return values_[name]; }

 private:
  std::map<std::string, OptionValue, std::less<>> values_;
};

struct ParsedLevel {
  const CommandSpec* spec = nullptr;
  OptionValues options;
};

// What a command's action receives.
struct ParsedCommand {
  OptionValues globals;
  // The named commands from the top down; the chosen command is the last.
  std::vector<ParsedLevel> levels;
  std::vector<std::string> args;

  const CommandSpec& Command() const { return *levels.back().spec; }
  const OptionValues& Options() const { return levels.back().options; }
  // The options of the named level (a group above the command, or the
  // command itself), or nullptr.
  const OptionValues* LevelOptions(std::string_view name) const;
  // The positional argument at index, empty when there is none.
  const std::string& Arg(size_t index) const;
};

enum class OutcomeKind {
  kRun,             // run command.Command() with command
  kHelp,            // print the help of help_path (empty: the application)
  kVersion,         // print the version line
  kUsageError,      // print "Incorrect Usage:" and the help of help_path
  kUnknownCommand,  // "No help topic" for unknown_name, exit status 3
};

struct ParseOutcome {
  OutcomeKind kind = OutcomeKind::kHelp;
  // True when the before hook runs before the outcome is acted on (and the
  // after hook after it, save for kUnknownCommand); false for everything
  // decided by the global options alone.
  bool runs_hooks = false;
  // The commands whose help is meant, from the top down; they point into the
  // AppSpec (or at HelpCommand()) and live as long as it does.
  std::vector<const CommandSpec*> help_path;
  std::string message;       // kUsageError
  std::string unknown_name;  // kUnknownCommand
  // kRun: the arguments past those the command takes, named by their
  // positions only (a forgotten option's value may be a password), for the
  // caller to log as a warning: "argument 2 is ignored: modify takes 1
  // argument", "arguments 1 to 3 are ignored: syntax takes no arguments".
  // The "--" that ends the options among them is neither counted nor given
  // a position, nor kept in command.args; none is given for it alone.
  std::optional<std::string> ignored_warning;
  // The global option values always (once they parsed); the rest for kRun.
  ParsedCommand command;
};

// Parses the arguments after the program name; option values missing from
// them are looked up in env (ProcessEnv() in the process). An ignored
// argument (past the command's args_taken, before any "--") that names an
// option of the command's levels or a global one, "--help" and "--version"
// included, is a usage error decided before the hooks: "option --out stands
// after the arguments: options go before them", the option named only up
// to a "=".
ParseOutcome Parse(const AppSpec& app, std::span<const std::string> args, const EnvLookup& env);

// The help of the application (empty path) or of the last command of path.
std::string RenderHelp(const AppSpec& app, std::span<const CommandSpec* const> path);
// "Incorrect Usage: <message>", a blank line and the help of path.
std::string RenderUsageError(const AppSpec& app, std::span<const CommandSpec* const> path,
                             std::string_view message);
// "No help topic for '<name>'" and a line feed.
std::string RenderUnknownCommand(std::string_view name);
// "<name> version <version>" and a line feed.
std::string RenderVersion(const AppSpec& app);

// What a non-run outcome writes and the exit status it ends with. For a usage
// error, `error` is the message the run fails with.
struct OutcomeOutput {
  std::string out;
  std::string err;
  int exit_status = 0;
  std::optional<Error> error;
};
OutcomeOutput RenderOutcome(const AppSpec& app, const ParseOutcome& outcome);

}  // namespace rv::cli
