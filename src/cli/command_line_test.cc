/*
 * Tests for the command-line parser, its spec validation and its help and outcome rendering.
 * TestApp builds one fixed AppSpec. ParseWith runs Parse over an argv and a fake environment map.
 * Table-driven tests then compare the resulting ParseOutcome: its kind, hook flag, command path,
 * positional arguments, ignored-argument warning and option values. Other tests feed edited copies
 * of the spec to ValidateAppSpec and check the text from RenderHelp and RenderOutcome. Several
 * tests reach commands and options by index into the table, so the order inside TestApp matters.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <map>

namespace rv::cli {
namespace {

// Builds a fresh spec on each call, so tests can edit their copy freely. The resulting command
// order is syntax 0, render 1, replicate 2, migrate 3, ai 4, get-file-by-id 5, and the validation
// cases and help tests index by these positions.
AppSpec TestApp() {
  AppSpec app;
  app.usage = "Test tool";
  // This string is expected verbatim in both the app help and the --version output checked further
  // down.
  app.version = "1.2.3.20260101.abc";
  // Every entry here sets global = true, which validation requires of top-level options. Index 0
  // (debug) and index 1 (host) are the ones the validation and multi-line tests edit.
  app.global_options = {
      {.name = "debug",
       .kind = OptionKind::kSwitch,
       .default_value = "false",
       .usage = "Enabled debug output",
       .global = true},
      {.name = "host", .usage = "Server URL", .global = true},
      {.name = "user",
       .default_value = "admin",
       .shown_default = "admin",
       .usage = "User login",
       .env_var = "T_CREDS",
       .global = true},
      {.name = "token", .usage = "Access token", .env_var = "T_TOKEN", .global = true},
  };
  // Takes exactly one positional argument, so the extra-argument warnings in the outcome table
  // count from 2. The hidden template option is left out of help but still parses. skip-review is
  // an alias that sets skip-status. options[0] (project) is the option the validation cases edit.
  CommandSpec replicate{
      .name = "replicate",
      .usage = "Replicates markup",
      .options = {{.name = "project", .usage = "Project"},
                  {.name = "branch",
                   .default_value = "master",
                   .shown_default = "master",
                   .usage = "Branch"},
                  {.name = "verbose",
                   .kind = OptionKind::kSwitch,
                   .default_value = "false",
                   .usage = "Verbose"},
                  {.name = "skip-status",
                   .kind = OptionKind::kSwitch,
                   .aliases = {"skip-review"},
                   .default_value = "false",
                   .usage = "Skip status"},
                  {.name = "template", .usage = "Unused", .hidden = true}},
      .args_usage = "[result file]",
      .args_taken = 1,
      .action = [](const ParsedCommand&) -> Result<void> { return {}; },
  };
  // Has no options and takes no arguments, so any positional word it gets comes back with a "takes
  // no arguments" warning.
  CommandSpec syntax{.name = "syntax", .usage = "Prints syntax"};
  // Hidden, so it is absent from the app help, yet it still runs and still answers help. Its
  // options cover the int, list, uint and duration kinds, each parsed from or defaulting to the
  // text given here.
  CommandSpec render{
      .name = "render",
      .usage = "Renders",
      .hidden = true,
      .options = {
          {.name = "code-size", .kind = OptionKind::kInt, .default_value = "0", .usage = "Size"},
          {.name = "tag", .kind = OptionKind::kList, .usage = "Tags"},
          {.name = "grpc", .kind = OptionKind::kUint, .default_value = "3002", .usage = "Port"},
          {.name = "timeout",
           .kind = OptionKind::kDuration,
           .default_value = "15m",
           .usage = "Timeout"}}};
  // Declares force; restore below does not, so "--force" is only defined under save.
  CommandSpec save{.name = "save",
                   .usage = "Saves",
                   .options = {{.name = "pg", .usage = "Database"},
                               {.name = "force",
                                .kind = OptionKind::kSwitch,
                                .default_value = "false",
                                .usage = "Force"}},
                   .args_usage = "folder",
                   .args_taken = 1};
  // Same argument shape as save but without the force switch.
  CommandSpec restore{.name = "restore",
                      .usage = "Restores",
                      .options = {{.name = "pg", .usage = "Database"}},
                      .args_usage = "folder",
                      .args_taken = 1};
  // A group: it has subcommands but no arguments or action. Validation rejects either, and a bare
  // "migrate" yields help for the group rather than a run.
  CommandSpec migrate{.name = "migrate", .usage = "Migrates", .subcommands = {save, restore}};
  // Takes four arguments, which gives the warnings for "arguments N to M are ignored" a wider
  // range to count.
  CommandSpec get_file{.name = "get-file-by-id",
                       .usage = "Gets a file",
                       .hidden = true,
                       .options = {{.name = "out", .usage = "Output file"}},
                       .args_usage = "project branch build path",
                       .args_taken = 4};
  CommandSpec status{.name = "status", .usage = "Status"};
  // A hidden group with its own host option, separate from the global one. That option is not
  // visible from the status level, so "ai status --host x" is undefined. Help shows shown_default
  // instead of the full default_value, and both options read their own environment variables.
  CommandSpec ai{.name = "ai",
                 .usage = "AI group",
                 .hidden = true,
                 .options = {{.name = "host",
                              .default_value = "http://127.0.0.1:8080",
                              .shown_default = "127.0.0.1",
                              .usage = "Model host",
                              .env_var = "T_HOST"},
                             {.name = "port",
                              .kind = OptionKind::kUint,
                              .default_value = "3002",
                              .usage = "Port",
                              .env_var = "T_PORT"}},
                 .subcommands = {status}};
  // Order here fixes the indices used throughout and the listing order checked in the app help.
  app.commands = {syntax, render, replicate, migrate, ai, get_file};
  return app;
}

using Env = std::map<std::string, std::string, std::less<>>;

// Wraps the map in MapEnv so each case sees exactly the listed variables. The default empty map
// means no variable is set at all.
ParseOutcome ParseWith(const AppSpec& app, std::vector<std::string> args, const Env& env = {}) {
  return Parse(app, args, MapEnv(env));
}

// Joins command names with single spaces; an empty path gives "", which the rows use for top-level
// help.
std::string PathText(const std::vector<const CommandSpec*>& path) {
  std::string s;
  for (const auto* c : path) s += (s.empty() ? "" : " ") + c->name;
  return s;
}

// Brackets each element so empty strings stay visible, e.g. {"a","b",""} gives "[a][b][]"; an
// empty vector gives "".
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "[" + x + "]";
  return s;
}

// Confirms the base table is valid, so each failing case below is caused by its single edit alone.
TEST(CommandLineTest, TheTestTableIsValid) { EXPECT_TRUE(ValidateAppSpec(TestApp()).has_value()); }

// Each case edits a fresh copy of the table and expects validation to return no value.
TEST(CommandLineTest, ValidateFindsTableMistakes) {
  struct Case {
    const char* name;
    void (*edit)(AppSpec&);
  };
  // Indices follow TestApp: commands[0] is syntax, [2] replicate, [3] the migrate group, [1]
  // render. Renaming to "h" clashes with the help command's alias. The alias "branch" clashes with
  // a sibling option's name. Renaming global host to "version" clashes with the built-in version
  // switch.
  const Case cases[] = {
      {"duplicate command", [](AppSpec& a) { a.commands.push_back(a.commands[0]); }},
      {"command named help", [](AppSpec& a) { a.commands[0].name = "h"; }},
      {"duplicate option alias", [](AppSpec& a) { a.commands[2].options[0].aliases = {"branch"}; }},
      {"option named help", [](AppSpec& a) { a.commands[2].options[0].name = "help"; }},
      {"global flag on a command option",
       [](AppSpec& a) { a.commands[2].options[0].global = true; }},
      {"global option without the flag", [](AppSpec& a) { a.global_options[0].global = false; }},
      {"option named version at the top", [](AppSpec& a) { a.global_options[1].name = "version"; }},
      {"bad int default", [](AppSpec& a) { a.commands[1].options[0].default_value = "x"; }},
      {"group with arguments", [](AppSpec& a) { a.commands[3].args_taken = 1; }},
      {"arguments named but not counted",
       [](AppSpec& a) {
         // Usage text names an argument while the count stays zero.
         a.commands[0].args_usage = "<file>";
         a.commands[0].args_taken = 0;
       }},
      {"arguments counted but not named",
       [](AppSpec& a) {
         // The reverse mismatch: one argument counted, none named.
         a.commands[0].args_usage.clear();
         a.commands[0].args_taken = 1;
       }},
      {"group with action",
       [](AppSpec& a) {
         // A group may not carry an action.
         a.commands[3].action = [](const ParsedCommand&) -> Result<void> { return {}; };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppSpec app = TestApp();
    c.edit(app);
    EXPECT_FALSE(ValidateAppSpec(app).has_value());
  }
}

// One row: argv, environment, and the expected outcome in compact form.
struct Row {
  std::vector<std::string> args;
  Env env;
  // Passed through MapEnv, so only these variables exist for the row.
  OutcomeKind kind;
  // Expected runs_hooks: usage errors found at the global level, option-order errors, top-level
  // --help and --version all report false here.
  bool hooks;
  std::string path;          // help path, or the chosen command path for kRun
  std::string detail;        // usage message, unknown name, or the positional args
  std::string ignored = "";  // the warning of the ignored arguments, if any
};

// Reduces the outcome to its one kind-specific string; help and version outcomes give "".
std::string Detail(const ParseOutcome& o) {
  switch (o.kind) {
    case OutcomeKind::kUsageError: return o.message;
    case OutcomeKind::kUnknownCommand: return o.unknown_name;
    case OutcomeKind::kRun: return Join(o.command.args);
    default: return "";
  }
}

// Non-run outcomes, usage errors included, report help_path. A run reports the names of its parsed
// levels, e.g. "migrate save dir" gives levels migrate and save, so "migrate save".
std::string RunPath(const ParseOutcome& o) {
  if (o.kind != OutcomeKind::kRun) return PathText(o.help_path);
  std::string s;
  for (const auto& l : o.command.levels) s += (s.empty() ? "" : " ") + l.spec->name;
  return s;
}

TEST(CommandLineTest, OutcomeTable) {
  using K = OutcomeKind;
  // Rows show the rules: "--" ends the options and is dropped the first time only. Positional
  // words beyond args_taken stay in args but produce a counted warning. A "help" word acts as help
  // only before positional arguments. An option after the arguments is a usage error named up to
  // "=". Globals are refused after a command name. An environment value that fails to parse
  // reports the level that declares the option.
  const Row rows[] = {
      {{}, {}, K::kHelp, true, "", ""},
      {{"--help"}, {}, K::kHelp, false, "", ""},
      {{"-help"}, {}, K::kHelp, false, "", ""},
      {{"--help", "replicate"}, {}, K::kHelp, false, "replicate", ""},
      {{"--help", "migrate", "save"}, {}, K::kHelp, false, "migrate save", ""},
      {{"--help", "nosuch"}, {}, K::kUnknownCommand, false, "", "nosuch"},
      {{"--help=false", "syntax"}, {}, K::kRun, true, "syntax", ""},
      {{"--version"}, {}, K::kVersion, false, "", ""},
      {{"--host", "x", "--version"}, {}, K::kVersion, false, "", ""},
      {{"help"}, {}, K::kHelp, true, "", ""},
      {{"h"}, {}, K::kHelp, true, "", ""},
      {{"help", "replicate"}, {}, K::kHelp, true, "replicate", ""},
      {{"h", "render"}, {}, K::kHelp, true, "render", ""},  // hidden still answers
      {{"help", "ai", "status"}, {}, K::kHelp, true, "ai status", ""},
      {{"help", "help"}, {}, K::kHelp, true, "help", ""},
      {{"help", "nosuch"}, {}, K::kUnknownCommand, true, "", "nosuch"},
      {{"nosuch"}, {}, K::kUnknownCommand, true, "", "nosuch"},
      {{"migrate"}, {}, K::kHelp, true, "migrate", ""},
      {{"migrate", "help"}, {}, K::kHelp, true, "migrate", ""},
      {{"migrate", "h", "save"}, {}, K::kHelp, true, "migrate save", ""},
      {{"migrate", "help", "nosuch"}, {}, K::kUnknownCommand, true, "", "nosuch"},
      {{"migrate", "nosuch"}, {}, K::kUnknownCommand, true, "", "nosuch"},
      {{"migrate", "save", "help"}, {}, K::kHelp, true, "migrate save", ""},
      {{"migrate", "save", "--help"}, {}, K::kHelp, true, "migrate save", ""},
      {{"migrate", "--help"}, {}, K::kHelp, true, "migrate", ""},
      {{"replicate", "--help"}, {}, K::kHelp, true, "replicate", ""},
      {{"replicate", "h"}, {}, K::kHelp, true, "replicate", ""},
      {{"replicate", "--verbose", "help", "x"}, {}, K::kHelp, true, "replicate", ""},
      {{"replicate", "--", "help"}, {}, K::kRun, true, "replicate", "[help]"},
      {{"render", "--code-size", "5"}, {}, K::kRun, true, "render", ""},  // hidden runs
      {{"replicate", "out.json"}, {}, K::kRun, true, "replicate", "[out.json]"},
      {{"replicate", "--", "--verbose", "x"},
       {},
       K::kRun,
       true,
       "replicate",
       "[--verbose][x]",
       "argument 2 is ignored: replicate takes 1 argument"},
      // A "--" past the arguments taken ends the options, so it is no
      // ignored argument itself, nor among the arguments a command counts.
      {{"replicate", "a", "--", "b"},
       {},
       K::kRun,
       true,
       "replicate",
       "[a][b]",
       "argument 2 is ignored: replicate takes 1 argument"},
      {{"replicate", "a", "--", "--verbose"},
       {},
       K::kRun,
       true,
       "replicate",
       "[a][--verbose]",
       "argument 2 is ignored: replicate takes 1 argument"},
      {{"get-file-by-id", "p", "b", "bo", "x", "--", "--out", "f.bin"},
       {},
       K::kRun,
       true,
       "get-file-by-id",
       "[p][b][bo][x][--out][f.bin]",
       "arguments 5 to 6 are ignored: get-file-by-id takes 4 arguments"},
      {{"get-file-by-id", "p", "b", "bo", "x", "--", "f.bin"},
       {},
       K::kRun,
       true,
       "get-file-by-id",
       "[p][b][bo][x][f.bin]",
       "argument 5 is ignored: get-file-by-id takes 4 arguments"},
      {{"get-file-by-id", "p", "b", "bo", "x", "--"},
       {},
       K::kRun,
       true,
       "get-file-by-id",
       "[p][b][bo][x]"},
      {{"get-file-by-id", "p", "b", "bo", "x", "y", "--", "-", "--", "z"},
       {},
       K::kRun,
       true,
       "get-file-by-id",
       "[p][b][bo][x][y][-][--][z]",
       "arguments 5 to 8 are ignored: get-file-by-id takes 4 arguments"},
      // A "--" among the arguments taken ends the options too, so it is
      // none of them; one after dashes that already ended the options is
      // a plain argument.
      {{"get-file-by-id", "p", "--", "b", "bo", "x"},
       {},
       K::kRun,
       true,
       "get-file-by-id",
       "[p][b][bo][x]"},
      {{"get-file-by-id", "--", "p", "b", "bo", "x", "--"},
       {},
       K::kRun,
       true,
       "get-file-by-id",
       "[p][b][bo][x][--]",
       "argument 5 is ignored: get-file-by-id takes 4 arguments"},
      {{"replicate", "a", "b", "--nosuch=x", "-h"},
       {},
       K::kRun,
       true,
       "replicate",
       "[a][b][--nosuch=x][-h]",
       "arguments 2 to 4 are ignored: replicate takes 1 argument"},
      {{"syntax", "x"},
       {},
       K::kRun,
       true,
       "syntax",
       "[x]",
       "argument 1 is ignored: syntax takes no arguments"},
      {{"migrate", "save", "dir", "help"},
       {},
       K::kRun,
       true,
       "migrate save",
       "[dir][help]",
       "argument 2 is ignored: migrate save takes 1 argument"},
      {{"replicate", "-"}, {}, K::kRun, true, "replicate", "[-]"},
      {{"migrate", "save", "--force", "dir"}, {}, K::kRun, true, "migrate save", "[dir]"},
      {{"ai", "--host", "x", "status"}, {}, K::kRun, true, "ai status", ""},
      // An option past the arguments is refused before the hooks, whatever
      // level declares it, named only up to a "=".
      {{"replicate", "out.json", "--verbose"},
       {},
       K::kUsageError,
       false,
       "replicate",
       "option --verbose stands after the arguments: options go before them"},
      {{"replicate", "out.json", "x", "-skip-review"},
       {},
       K::kUsageError,
       false,
       "replicate",
       "option -skip-review stands after the arguments: options go before them"},
      {{"replicate", "out.json", "--template=t.html"},
       {},
       K::kUsageError,
       false,
       "replicate",
       "option --template stands after the arguments: options go before them"},
      {{"replicate", "out.json", "--token=s3cr3t"},
       {},
       K::kUsageError,
       false,
       "replicate",
       "option --token stands after the arguments: options go before them"},
      {{"replicate", "out.json", "--help"},
       {},
       K::kUsageError,
       false,
       "replicate",
       "option --help stands after the arguments: options go before them"},
      {{"replicate", "out.json", "-version"},
       {},
       K::kUsageError,
       false,
       "replicate",
       "option -version stands after the arguments: options go before them"},
      {{"migrate", "save", "dir", "--force"},
       {},
       K::kUsageError,
       false,
       "migrate save",
       "option --force stands after the arguments: options go before them"},
      {{"migrate", "restore", "--", "dir", "--force"},
       {},
       K::kRun,
       true,
       "migrate restore",
       "[dir][--force]",
       "argument 2 is ignored: migrate restore takes 1 argument"},
      {{"ai", "status", "x", "--port=1"},
       {},
       K::kUsageError,
       false,
       "ai status",
       "option --port stands after the arguments: options go before them"},
      {{"syntax", "--", "--debug"},
       {},
       K::kRun,
       true,
       "syntax",
       "[--debug]",
       "argument 1 is ignored: syntax takes no arguments"},
      // Usage errors: global level without hooks, command level with them.
      {{"--nosuch"}, {}, K::kUsageError, false, "", "flag provided but not defined: -nosuch"},
      {{"--project", "p", "replicate"},
       {},
       K::kUsageError,
       false,
       "",
       "flag provided but not defined: -project"},
      {{"--host"}, {}, K::kUsageError, false, "", "flag needs an argument: -host"},
      {{"---host", "x"}, {}, K::kUsageError, false, "", "bad flag syntax: ---host"},
      {{"--debug=maybe"},
       {},
       K::kUsageError,
       false,
       "",
       "invalid boolean value \"maybe\" for -debug: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax"},
      {{"replicate", "--debug"},
       {},
       K::kUsageError,
       true,
       "replicate",
       "flag provided but not defined: -debug"},
      {{"replicate", "--version"},
       {},
       K::kUsageError,
       true,
       "replicate",
       "flag provided but not defined: -version"},
      {{"migrate", "restore", "--force"},
       {},
       K::kUsageError,
       true,
       "migrate restore",
       "flag provided but not defined: -force"},
      {{"ai", "status", "--host", "x"},
       {},
       K::kUsageError,
       true,
       "ai status",
       "flag provided but not defined: -host"},
      {{"render", "--code-size", "five"},
       {},
       K::kUsageError,
       true,
       "render",
       "invalid value \"five\" for flag -code-size: strconv.ParseInt: parsing \"five\": invalid "
       "syntax"},
      {{"syntax", "--nosuch=1"},
       {},
       K::kUsageError,
       true,
       "syntax",
       "flag provided but not defined: -nosuch"},
      // The help command is a command: its own options come before the topic.
      {{"help", "--help"}, {}, K::kHelp, true, "help", ""},
      {{"help", "--bogus"},
       {},
       K::kUsageError,
       true,
       "help",
       "flag provided but not defined: -bogus"},
      {{"h", "--", "replicate"}, {}, K::kHelp, true, "replicate", ""},
      {{"replicate", "help", "--bogus"},
       {},
       K::kUsageError,
       true,
       "replicate help",
       "flag provided but not defined: -bogus"},
      // What follows a "=" may be a password: it is not repeated.
      {{"---password=hunter2"}, {}, K::kUsageError, false, "", "bad flag syntax: ---password"},
      // An empty variable gives a number or switch nothing to read.
      {{"ai", "status"}, {{"T_PORT", ""}}, K::kRun, true, "ai status", ""},
      {{"ai", "status"},
       {{"T_PORT", "x"}},
       K::kUsageError,
       true,
       "ai",
       "invalid value \"x\" for unsigned from T_PORT for flag -port: strconv.ParseUint: parsing "
       "\"x\": invalid syntax"},
  };
  // One spec shared by all rows, since parsing does not modify it.
  const AppSpec app = TestApp();
  for (const Row& r : rows) {
    std::string trace;
    // The quoted argv is shown on failure so the failing row can be identified.
    for (const auto& a : r.args) trace += "'" + a + "' ";
    SCOPED_TRACE(trace);
    ParseOutcome o = ParseWith(app, r.args, r.env);
    EXPECT_EQ(o.kind, r.kind);
    EXPECT_EQ(o.runs_hooks, r.hooks);
    EXPECT_EQ(RunPath(o), r.path);
    EXPECT_EQ(Detail(o), r.detail);
    // A missing warning compares as "", the same as the rows' default.
    EXPECT_EQ(o.ignored_warning.value_or(""), r.ignored);
  }
}

// Option values: the argv, the env, and the expected text of one option.
TEST(CommandLineTest, OptionValuesTable) {
  // is_set is true when the value came from argv or from an environment variable, even an empty
  // one, and false when it is the default.
  struct ValueRow {
    std::vector<std::string> args;
    Env env;
    std::string level;  // "" for the globals, else a command name on the path
    std::string option;
    std::string text;
    bool is_set;
  };
  // Rows show that single and double dashes both work. A value may follow "=" or come as the next
  // word, even a word starting with dashes. The last occurrence wins, and an empty value after "="
  // still counts as set.
  const ValueRow rows[] = {
      {{"syntax"}, {}, "", "user", "admin", false},
      {{"--user", "bob", "syntax"}, {}, "", "user", "bob", true},
      {{"--user=bob", "syntax"}, {}, "", "user", "bob", true},
      {{"-user", "bob", "syntax"}, {}, "", "user", "bob", true},
      {{"-user=bob", "syntax"}, {}, "", "user", "bob", true},
      {{"--user=", "syntax"}, {}, "", "user", "", true},
      {{"--host=", "syntax"}, {}, "", "host", "", true},
      {{"--user", "a", "--user", "b", "syntax"}, {}, "", "user", "b", true},
      {{"--user", "--token", "syntax"}, {}, "", "user", "--token", true},
      // Environment fallbacks: only when the option is absent; empty counts.
      {{"syntax"}, {{"T_CREDS", "joe:pw"}}, "", "user", "joe:pw", true},
      {{"syntax"}, {{"T_CREDS", ""}}, "", "user", "", true},
      {{"--user", "bob", "syntax"}, {{"T_CREDS", "joe:pw"}}, "", "user", "bob", true},
      {{"syntax"}, {{"T_TOKEN", ""}}, "", "token", "", true},
      {{"syntax"}, {{"T_TOKEN", "tok"}}, "", "token", "tok", true},
      {{"syntax"}, {{"T_OTHER", "x"}}, "", "token", "", false},
      {{"ai", "status"}, {}, "ai", "host", "http://127.0.0.1:8080", false},
      {{"ai", "status"}, {{"T_HOST", ""}}, "ai", "host", "", true},
      {{"ai", "--host=h:1", "status"}, {{"T_HOST", "e"}}, "ai", "host", "h:1", true},
      {{"replicate"}, {}, "replicate", "branch", "master", false},
      {{"replicate", "--branch", "dev", "--branch=rel"}, {}, "replicate", "branch", "rel", true},
      {{"replicate", "--project="}, {}, "replicate", "project", "", true},
      // A command's options never read the globals' variables.
      {{"replicate"}, {{"T_TOKEN", "tok"}}, "replicate", "project", "", false},
  };
  const AppSpec app = TestApp();
  for (const auto& r : rows) {
    std::string trace;
    for (const auto& a : r.args) trace += "'" + a + "' ";
    SCOPED_TRACE(trace + r.option);
    ParseOutcome o = ParseWith(app, r.args, r.env);
    ASSERT_EQ(o.kind, OutcomeKind::kRun);
    // LevelOptions looks up a command on the parsed path by name and yields null when it is
    // absent, which the assertion below catches.
    const OptionValues* values =
        r.level.empty() ? &o.command.globals : o.command.LevelOptions(r.level);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values->Text(r.option), r.text);
    EXPECT_EQ(values->IsSet(r.option), r.is_set);
  }
}

TEST(CommandLineTest, SwitchesIntsAndLists) {
  struct SwitchRow {
    std::vector<std::string> args;
    Env env;
    bool debug;
    bool verbose;
    bool skip_status;
    std::string positional;
  };
  // Switches accept values such as true, false, 0 and T after "=". A later occurrence overrides an
  // earlier one, a switch never consumes the next word, and setting the alias sets the primary
  // option.
  const SwitchRow rows[] = {
      {{"replicate"}, {}, false, false, false, ""},
      {{"--debug", "replicate"}, {}, true, false, false, ""},
      {{"-debug", "replicate", "-verbose"}, {}, true, true, false, ""},
      {{"--debug=false", "replicate"}, {}, false, false, false, ""},
      {{"--debug", "--debug=false", "replicate"}, {}, false, false, false, ""},
      {{"--debug=true", "replicate", "--verbose=0"}, {}, true, false, false, ""},
      // A switch takes no value: "false" after it is the command name.
      {{"replicate", "--verbose", "false"}, {}, false, true, false, "[false]"},
      {{"replicate", "--skip-review"}, {}, false, false, true, ""},
      {{"replicate", "-skip-status=T"}, {}, false, false, true, ""},
  };
  const AppSpec app = TestApp();
  for (const auto& r : rows) {
    std::string trace;
    for (const auto& a : r.args) trace += "'" + a + "' ";
    SCOPED_TRACE(trace);
    ParseOutcome o = ParseWith(app, r.args, r.env);
    ASSERT_EQ(o.kind, OutcomeKind::kRun);
    EXPECT_EQ(o.command.globals.Switch("debug"), r.debug);
    EXPECT_EQ(o.command.Options().Switch("verbose"), r.verbose);
    EXPECT_EQ(o.command.Options().Switch("skip-status"), r.skip_status);
    EXPECT_EQ(Join(o.command.args), r.positional);
  }

  // "-7" is read as the int value rather than as a flag. Repeated list options accumulate in
  // order, and the empty "-tag=" adds an empty entry.
  ParseOutcome o =
      ParseWith(app, {"render", "--code-size", "-7", "--tag", "a", "--tag=b", "-tag="});
  ASSERT_EQ(o.kind, OutcomeKind::kRun);
  EXPECT_EQ(o.command.Options().Int("code-size"), -7);
  EXPECT_EQ(Join(o.command.Options().List("tag")), "[a][b][]");
  // Asking for a missing positional argument gives an empty string.
  EXPECT_EQ(o.command.Arg(0), "");
  // Without options, values fall back to default_value: "15m" becomes 15 minutes, and a list
  // without a default is empty.
  o = ParseWith(app, {"render"});
  EXPECT_EQ(o.command.Options().Int("code-size"), 0);
  EXPECT_EQ(o.command.Options().Uint("grpc"), 3002u);
  EXPECT_EQ(o.command.Options().DurationValue("timeout"), std::chrono::minutes(15));
  EXPECT_TRUE(o.command.Options().List("tag").empty());
  // Command() refers to the spec inside app itself, not a copy, so app must outlive the outcome.
  EXPECT_EQ(&o.command.Command(), &app.commands[1]);
}

TEST(CommandLineTest, UnsignedAndDurationValues) {
  const AppSpec app = TestApp();
  struct Case {
    std::vector<std::string> args;
    bool ok;
    uint64_t grpc;
    config::Duration timeout;
  };
  using namespace std::chrono_literals;
  // The uint accepts 2^64-1 and refuses one more as overflow, and refuses "-1". Durations need a
  // unit and no inner space, and "1h30m" is 90 minutes. Rows that set only one option keep the
  // other's default.
  const Case cases[] = {
      {{"render", "--grpc", "18446744073709551615"}, true, 18446744073709551615u, 15min},
      {{"render", "--timeout=1h30m"}, true, 3002, 90min},
      {{"render", "--timeout", "250ms"}, true, 3002, 250ms},
      {{"render", "--grpc", "-1"}, false, 0, {}},
      {{"render", "--grpc", "18446744073709551616"}, false, 0, {}},
      {{"render", "--timeout", "15"}, false, 0, {}},
      {{"render", "--timeout", "5 m"}, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    ParseOutcome o = ParseWith(app, c.args);
    // Refused values end as usage errors; the expected value fields of these cases are not read.
    if (!c.ok) {
      EXPECT_EQ(o.kind, OutcomeKind::kUsageError);
      continue;
    }
    ASSERT_EQ(o.kind, OutcomeKind::kRun);
    EXPECT_EQ(o.command.Options().Uint("grpc"), c.grpc);
    EXPECT_EQ(o.command.Options().DurationValue("timeout"), c.timeout);
  }
}

// Globals parsed before help or an unknown command is decided stay in the outcome, so hooks can
// read them even when no command runs.
TEST(CommandLineTest, GlobalValuesReachNonRunOutcomesForTheHooks) {
  const AppSpec app = TestApp();
  ParseOutcome o = ParseWith(app, {"--host", "srv", "replicate", "--help"});
  EXPECT_EQ(o.kind, OutcomeKind::kHelp);
  EXPECT_EQ(o.command.globals.Text("host"), "srv");
  o = ParseWith(app, {"--host", "srv", "nosuch"});
  EXPECT_EQ(o.kind, OutcomeKind::kUnknownCommand);
  EXPECT_EQ(o.command.globals.Text("host"), "srv");
}

TEST(CommandLineTest, AppHelpListsVisibleCommandsAndGlobalOptions) {
  const AppSpec app = TestApp();
  // An empty path renders the top-level help.
  const std::string help = RenderHelp(app, {});
  struct Want {
    std::string text;
    bool present;
  };
  // Hidden commands are left out, the built-in help command is listed with its alias, and an
  // option's shown default appears quoted next to its environment variable.
  const Want wants[] = {
      {"NAME:\n   reviewer - Test tool\n", true},
      {"USAGE:\n   reviewer [global options] command", true},
      {"VERSION:\n   1.2.3.20260101.abc\n", true},
      {"COMMANDS:\n", true},
      {"syntax", true},
      {"replicate", true},
      {"migrate", true},
      {"help, h", true},
      {"Shows a list of commands or help for one command", true},
      {"render", false},
      {"ai", false},
      {"GLOBAL OPTIONS:\n", true},
      {"--user value", true},
      {"User login (default: \"admin\") [$T_CREDS]", true},
      {"--help", true},
      {"Show help (default: false)", true},
      {"Print version the program (default: false)", true},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.text);
    EXPECT_EQ(help.find(w.text) != std::string::npos, w.present) << help;
  }
  // The expected order is declaration order, which here is the reverse of alphabetical, so sorted
  // output would fail.
  EXPECT_LT(help.find("syntax"), help.find("replicate"));
  EXPECT_LT(help.find("replicate"), help.find("migrate"));
  EXPECT_LT(help.find("COMMANDS:"), help.find("GLOBAL OPTIONS:"));
}

TEST(CommandLineTest, CommandHelp) {
  const AppSpec app = TestApp();
  // Index 2 is replicate.
  const CommandSpec* replicate = &app.commands[2];
  const CommandSpec* const path[] = {replicate};
  const std::string help = RenderHelp(app, path);
  struct Want {
    std::string text;
    bool present;
  };
  // The hidden template option is omitted, an alias is listed after the name, and command help has
  // no version or global options sections.
  const Want wants[] = {
      {"NAME:\n   reviewer replicate - Replicates markup\n", true},
      {"USAGE:\n   reviewer replicate [command options] [result file]\n", true},
      {"OPTIONS:\n", true},
      {"--branch value", true},
      {"Branch (default: \"master\")", true},
      {"--skip-status, --skip-review", true},
      {"--template", false},
      {"--version", false},
      {"VERSION:", false},
      {"GLOBAL OPTIONS:", false},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.text);
    EXPECT_EQ(help.find(w.text) != std::string::npos, w.present) << help;
  }

  // Group help ends its usage line with "command" and lists the subcommands plus help.
  const CommandSpec* const group[] = {&app.commands[3]};
  const std::string group_help = RenderHelp(app, group);
  EXPECT_NE(group_help.find("reviewer migrate [command options] command"), std::string::npos);
  EXPECT_NE(group_help.find("save"), std::string::npos);
  EXPECT_NE(group_help.find("restore"), std::string::npos);
  EXPECT_NE(group_help.find("help, h"), std::string::npos);

  // A hidden command still renders help when reached by an explicit path.
  const CommandSpec* const hidden_status[] = {&app.commands[4], &app.commands[4].subcommands[0]};
  EXPECT_NE(RenderHelp(app, hidden_status).find("NAME:\n   reviewer ai status - Status\n"),
            std::string::npos);
  const CommandSpec* const ai[] = {&app.commands[4]};
  // Help prints shown_default rather than the full default URL.
  EXPECT_NE(RenderHelp(app, ai).find("(default: \"127.0.0.1\") [$T_HOST]"), std::string::npos);
}

TEST(CommandLineTest, MultiLineUsageLinesUpUnderItsColumn) {
  AppSpec app = TestApp();
  app.global_options[0].usage = "first\nsecond";
  const std::string help = RenderHelp(app, {});
  const size_t first = help.find("first");
  ASSERT_NE(first, std::string::npos);
  const size_t line_start = help.rfind('\n', first) + 1;
  const size_t second = help.find("second");
  ASSERT_NE(second, std::string::npos);
  // Compares column offsets within their own lines: if "first" starts at column 30 of its line,
  // "second" must also start at column 30 of the next.
  EXPECT_EQ(second - (help.rfind('\n', second) + 1), first - line_start);
}

TEST(CommandLineTest, RenderOutcomeTexts) {
  const AppSpec app = TestApp();
  struct OutRow {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string err;
  };
  // Version and help print to out with status 0. An unknown command or subcommand goes to err with
  // status 3. A usage error gives status 1, "Incorrect Usage: " followed by help for the level
  // where it occurred, and an error value.
  const OutRow rows[] = {
      {{"--version"}, 0, "reviewer version 1.2.3.20260101.abc\n", ""},
      {{"--help"}, 0, "NAME:\n   reviewer - Test tool\n", ""},
      {{"nosuch"}, 3, "", "No help topic for 'nosuch'\n"},
      {{"migrate", "bad"}, 3, "", "No help topic for 'bad'\n"},
      {{"--bad"},
       1,
       "Incorrect Usage: flag provided but not defined: -bad\n\nNAME:\n   reviewer - ",
       ""},
      {{"replicate", "--bad"},
       1,
       "Incorrect Usage: flag provided but not defined: -bad\n\nNAME:\n   reviewer replicate - ",
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.front());
    const ParseOutcome o = ParseWith(app, r.args);
    const OutcomeOutput out = RenderOutcome(app, o);
    EXPECT_EQ(out.exit_status, r.status);
    EXPECT_TRUE(out.out.starts_with(r.out_prefix)) << out.out;
    // Output must be empty exactly when no prefix is expected.
    EXPECT_EQ(r.out_prefix.empty(), out.out.empty());
    EXPECT_EQ(out.err, r.err);
    // Only usage errors carry an error object, and its message repeats the parse message.
    EXPECT_EQ(out.error.has_value(), r.status == 1);
    if (out.error) {
      EXPECT_EQ(out.error->Message(), o.message);
    }
  }
  // A run outcome renders nothing, leaving output to the command's action.
  EXPECT_EQ(RenderOutcome(app, ParseWith(app, {"syntax"})).out, "");
}

}  // namespace
}  // namespace rv::cli
