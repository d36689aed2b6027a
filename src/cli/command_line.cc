/*
 * Parses argument lists against the AppSpec tables, validates those tables and renders help text.
 * Parse reads the global options with ParseLevel, then walks command names down the tree, parsing
 * each level's options right after its name. ParseLevel fills every option with its default, then
 * with command-line values, then with environment values for options the command line left alone.
 * Help requests, whether options or commands, end in a help path resolved by HelpTopic, and
 * surplus leaf arguments are checked by CheckIgnoredArgs. RenderOutcome turns a non-run outcome
 * into output text and an exit status.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <set>

#include "base/format.h"
#include "config/env_values.h"

namespace rv::cli {
namespace {

constexpr std::string_view kHelpName = "help";
constexpr std::string_view kHelpAlias = "h";
constexpr std::string_view kVersionName = "version";

// As a command, both "help" and "h" name help at any level; as an option, ParseLevel recognizes
// only "--help".
bool IsHelpName(std::string_view s) { return s == kHelpName || s == kHelpAlias; }

// Matches the primary name or any alias, so an option with alias x is found for "-x".
bool Names(const OptionSpec& o, std::string_view name) {
  return o.name == name || std::ranges::find(o.aliases, name) != o.aliases.end();
}
bool Names(const CommandSpec& c, std::string_view name) {
  return c.name == name || std::ranges::find(c.aliases, name) != c.aliases.end();
}

// Returns the first match in table order; ValidateCommands refuses duplicate names at one level,
// so a validated table has at most one.
const CommandSpec* FindCommand(std::span<const CommandSpec> commands, std::string_view name) {
  for (const auto& c : commands)
    if (Names(c, name)) return &c;
  return nullptr;
}

// Used only in error texts; the trailing empty string covers a value outside the enum.
const char* KindName(OptionKind kind) {
  switch (kind) {
    case OptionKind::kSwitch: return "boolean";
    case OptionKind::kText: return "text";
    case OptionKind::kInt: return "int";
    case OptionKind::kUint: return "unsigned";
    case OptionKind::kDuration: return "duration";
    case OptionKind::kList: return "list";
  }
  return "";
}

// Sets one value of the option's kind from its text; list items append.
Result<void> Assign(const OptionSpec& spec, std::string_view text, OptionValue& v) {
  switch (spec.kind) {
    case OptionKind::kSwitch: v.on = RV_TRY(config::ParseBool(text)); break;
    case OptionKind::kText: v.text = std::string(text); break;
    case OptionKind::kInt: v.number = RV_TRY(config::ParseInt(text, 64)); break;
    case OptionKind::kUint: v.unsigned_number = RV_TRY(config::ParseUint(text, 64)); break;
    case OptionKind::kDuration: v.duration = RV_TRY(config::ParseDuration(text)); break;
    case OptionKind::kList: v.items.emplace_back(text); break;
  }
  return {};
}

// The source stays kDefault. A list with an empty default stays empty, and a non-empty list
// default becomes one item.
OptionValue DefaultValue(const OptionSpec& spec) {
  OptionValue v;
  v.kind = spec.kind;
  if (spec.kind != OptionKind::kList || !spec.default_value.empty()) {
    // A default that does not parse is a table mistake ValidateAppSpec finds.
    (void)Assign(spec, spec.default_value, v);
  }
  return v;
}

// next is where the subcommand name or the positional arguments start; an error stops the whole
// parse.
struct LevelParse {
  OptionValues values;
  size_t next = 0;  // the first argument not read
  bool ended_by_dashes = false;
  bool help = false;
  bool version = false;
  std::optional<std::string> error;
};

// Reads the options of one level from args[pos]; stops at the first argument
// that is not an option, or after "--".
LevelParse ParseLevel(std::span<const OptionSpec> options, bool top,
                      std::span<const std::string> args, size_t pos, const EnvLookup& env) {
  LevelParse r;
  // Every declared option gets a slot before anything is read, so accessors find each declared
  // name even when nothing set it.
  for (const auto& o : options) r.values.Slot(o.name) = DefaultValue(o);
  while (pos < args.size()) {
    const std::string& tok = args[pos];
    // The "--" is consumed here and ends only this level's options.
    if (tok == "--") {
      ++pos;
      r.ended_by_dashes = true;
      break;
    }
    // A lone "-" or any token without a leading dash is a command name or an argument, so it ends
    // the level.
    if (tok.size() < 2 || tok[0] != '-') break;
    std::string_view body = tok;
    // One or two dashes are accepted alike: "-out" and "--out" name the same option.
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    // Refuses tokens such as "---x", "--=v" and "-=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      // Only up to a "=": what follows may be a password.
      r.error = Format("bad flag syntax: %v", tok.substr(0, tok.find('=')));
      break;
    }
    ++pos;
    std::optional<std::string_view> inline_value;
    // Splits at the first "=", so "--out=a=b" names out with the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    // Help is built into every level, version only into the top one; both accept an explicit
    // boolean, so "--help=false" leaves help off and parsing goes on.
    const bool builtin_help = body == kHelpName;
    const bool builtin_version = top && body == kVersionName;
    if (builtin_help || builtin_version) {
      bool on = true;
      if (inline_value) {
        auto b = config::ParseBool(*inline_value);
        if (!b) {
          r.error = Format("invalid boolean value %q for -%v: %v", *inline_value, body, b.error());
          break;
        }
        on = *b;
      }
      (builtin_help ? r.help : r.version) = on;
      continue;
    }
    const OptionSpec* spec = nullptr;
    for (const auto& o : options)
      if (Names(o, body)) spec = &o;
    if (!spec) {
      r.error = Format("flag provided but not defined: -%v", body);
      break;
    }
    OptionValue& v = r.values.Slot(spec->name);
    std::string_view value;
    // A switch without "=" is true and never takes the next token; other kinds take the next
    // argument even when it starts with a dash, so "--out --x" sets out to "--x".
    if (inline_value) {
      value = *inline_value;
    } else if (spec->kind == OptionKind::kSwitch) {
      value = "true";
    } else if (pos < args.size()) {
      value = args[pos++];
    } else {
      r.error = Format("flag needs an argument: -%v", body);
      break;
    }
    // The first command-line occurrence discards the default, list items included; later ones
    // overwrite a scalar or append an item, so "--tag a --tag b" gives {a, b}.
    if (v.source != OptionValue::Source::kCommandLine) {
      v = OptionValue{.kind = spec->kind};
      v.source = OptionValue::Source::kCommandLine;
    }
    if (auto a = Assign(*spec, value, v); !a) {
      r.error = spec->kind == OptionKind::kSwitch
                    ? Format("invalid boolean value %q for -%v: %v", value, body, a.error())
                    : Format("invalid value %q for flag -%v: %v", value, body, a.error());
      break;
    }
  }
  // Recorded even on error.
  r.next = pos;
  if (r.error) return r;
  // Runs after the command line so that its values win, and only when the command line parsed.
  for (const auto& o : options) {
    OptionValue& v = r.values.Slot(o.name);
    if (v.source == OptionValue::Source::kCommandLine || o.env_var.empty()) continue;
    std::optional<std::string> text = env(o.env_var);
    // An empty value counts for a text (it may mean "none"); for a number, a
    // switch or a duration it says nothing, so the default stays.
    if (!text || (text->empty() && o.kind != OptionKind::kText && o.kind != OptionKind::kList))
      continue;
    // Built fresh, so an environment value replaces the default whole; for a list the entire text
    // becomes one item, so "a,b" gives the single item "a,b".
    OptionValue from_env{.kind = o.kind, .source = OptionValue::Source::kEnvironment};
    if (auto a = Assign(o, *text, from_env); !a) {
      r.error = Format("invalid value %q for %v from %v for flag -%v: %v", *text, KindName(o.kind),
                       o.env_var, o.name, a.error());
      return r;
    }
    // The slot changes only after the value parsed.
    v = std::move(from_env);
  }
  return r;
}

// The help path named by names, starting below path: a group resolves a
// subcommand (hidden ones too), the help command or an unknown name; a
// command without subcommands ignores further names.
ParseOutcome HelpTopic(const AppSpec& app, std::vector<const CommandSpec*> path,
                       std::span<const std::string> names) {
  ParseOutcome out;
  out.kind = OutcomeKind::kHelp;
  for (const std::string& name : names) {
    // Stops once the path ends at the help command or at a command without subcommands, so "help
    // modify extra" gives the help of modify.
    if (!path.empty() && (path.back() == &HelpCommand() || path.back()->subcommands.empty())) break;
    // "help help" resolves to the help command's own help.
    if (IsHelpName(name)) {
      path.push_back(&HelpCommand());
      break;
    }
    const auto& list = path.empty() ? app.commands : path.back()->subcommands;
    const CommandSpec* c = FindCommand(list, name);
    // An unknown name gives kUnknownCommand with no help path.
    if (!c) {
      out.kind = OutcomeKind::kUnknownCommand;
      out.unknown_name = name;
      return out;
    }
    path.push_back(c);
  }
  out.help_path = std::move(path);
  return out;
}

// Every usage error carries the path whose help is printed after the message; an empty path means
// the application's help.
ParseOutcome UsageError(std::vector<const CommandSpec*> path, std::string message) {
  ParseOutcome out;
  out.kind = OutcomeKind::kUsageError;
  out.help_path = std::move(path);
  out.message = std::move(message);
  return out;
}

// The option a token names as the parser reads it ("--out=f" names "out"),
// empty for a token no option could be.
std::string_view OptionNameOf(std::string_view tok) {
  if (tok.size() < 2 || tok[0] != '-') return {};
  tok.remove_prefix(tok.starts_with("--") ? 2 : 1);
  // "--out=f" gives "out" and "-x" gives "x"; a bare "--" gives an empty name, which IsOptionOf
  // rejects.
  return tok.substr(0, tok.find('='));
}

// Whether name is an option of a level of path or a global one.
bool IsOptionOf(const AppSpec& app, std::span<const CommandSpec* const> path,
                std::string_view name) {
  if (name.empty()) return false;
  // The built-in names count at every level here, although ParseLevel reads version only at the
  // top.
  if (name == kHelpName || name == kVersionName) return true;
  auto declared = [&](std::span<const OptionSpec> options) {
    return std::ranges::any_of(options, [&](const OptionSpec& o) { return Names(o, name); });
  };
  // The options of every level of path count, not only the chosen command's.
  return declared(app.global_options) ||
         std::ranges::any_of(path, [&](const CommandSpec* c) { return declared(c->options); });
}

std::string ArgumentCount(size_t n) {
  // Two gives "2 arguments".
  if (n == 0) return "no arguments";
  return n == 1 ? "1 argument" : Format("%d arguments", n);
}

// What becomes of the arguments past those the command takes.
struct IgnoredArgs {
  std::optional<std::string> error;    // one of them names an option
  std::optional<std::string> warning;  // the others, by position
  std::optional<size_t> dashes;        // where the "--" that ends the options stands
};

// Only the chosen command, the last of path, decides how many arguments are taken.
IgnoredArgs CheckIgnoredArgs(const AppSpec& app, std::span<const CommandSpec* const> path,
                             const std::vector<std::string>& args, bool after_dashes) {
  IgnoredArgs r;
  const size_t taken = path.back()->args_taken;
  // After "--" every argument is taken as it is: that is how a file named
  // like an option is given.
  const auto plain_end = after_dashes ? args.begin() : std::ranges::find(args, "--");
  // The "--" that ends the options among them is the parser's, not an
  // argument, wherever it stands: it is neither counted nor given a
  // position.
  const bool dashes_ignored = !after_dashes && plain_end != args.end();
  // The position of the "--" within args, which Parse uses to erase it.
  if (dashes_ignored) r.dashes = static_cast<size_t>(plain_end - args.begin());
  // With args {a, --, b} and one argument taken, given is 2 and only "a" stands before the "--".
  const size_t given = args.size() - (dashes_ignored ? 1 : 0);
  if (given <= taken) return r;
  // Only the arguments past those taken and before any "--" are checked; with one taken and {f,
  // --out=x}, "--out=x" names an option and is refused.
  for (auto it = args.begin() + static_cast<std::ptrdiff_t>(taken); it < plain_end; ++it) {
    if (!IsOptionOf(app, path, OptionNameOf(*it))) continue;
    // Only up to a "=": what follows may be a password.
    r.error = Format("option %v stands after the arguments: options go before them",
                     it->substr(0, it->find('=')));
    return r;
  }
  // With one taken and {a, b, c}, two are ignored: "arguments 2 to 3 are ignored: modify takes 1
  // argument" (the path without the application name).
  const size_t ignored = given - taken;
  std::string command;
  for (const CommandSpec* c : path) command += (command.empty() ? "" : " ") + c->name;
  const std::string which = ignored == 1
                                ? Format("argument %d is", taken + 1)
                                : Format("arguments %d to %d are", taken + 1, taken + ignored);
  r.warning = Format("%v ignored: %v takes %v", which, command, ArgumentCount(taken));
  return r;
}

// The help command below path, named at args[pos - 1]: it is a command of
// its own, so its options come first (only --help), then the topic names.
ParseOutcome HelpCommandOutcome(const AppSpec& app, std::vector<const CommandSpec*> path,
                                std::span<const std::string> args, size_t pos,
                                const EnvLookup& env) {
  // The help command declares no options, so only the built-in --help is read; since this is not
  // the top level, "--version" is an unknown flag here.
  LevelParse level = ParseLevel(HelpCommand().options, false, args, pos, env);
  std::vector<const CommandSpec*> own = path;
  own.push_back(&HelpCommand());
  if (level.error) return UsageError(std::move(own), *level.error);
  // "help --help" gives the help of the help command under path.
  if (level.help) {
    ParseOutcome out;
    out.help_path = std::move(own);
    return out;
  }
  // Topic names resolve from path, the level at which help was named.
  return HelpTopic(app, std::move(path), args.subspan(level.next));
}

// "help" is reserved at every level and "version" among the globals, so declaring either is
// refused; the alias "h" is not reserved for options. List defaults skip the probe, because a list
// default is any single item or none.
Result<void> ValidateOptions(std::span<const OptionSpec> options, bool global,
                             const std::string& where) {
  std::set<std::string, std::less<>> seen{std::string(kHelpName)};
  if (global) seen.insert(std::string(kVersionName));
  for (const auto& o : options) {
    if (o.global != global)
      return Fail(Format("option %v of %v: global flag does not match its place", o.name, where));
    std::vector<std::string> names = o.aliases;
    names.push_back(o.name);
    for (const auto& n : names) {
      if (n.empty() || n.starts_with("-") || n.find('=') != std::string::npos)
        return Fail(Format("option %q of %v: bad name", n, where));
      if (!seen.insert(n).second) return Fail(Format("option %v of %v: declared twice", n, where));
    }
    OptionValue probe;
    if (o.kind != OptionKind::kList && !Assign(o, o.default_value, probe))
      return Fail(Format("option %v of %v: default %q is not a %v value", o.name, where,
                         o.default_value, KindName(o.kind)));
  }
  return {};
}

// Command names reserve "help" and "h". Names need to be unique only within one level, and the
// recursion builds "where" as the path, e.g. "reviewer ai status".
Result<void> ValidateCommands(std::span<const CommandSpec> commands, const std::string& where) {
  std::set<std::string, std::less<>> seen{std::string(kHelpName), std::string(kHelpAlias)};
  for (const auto& c : commands) {
    std::vector<std::string> names = c.aliases;
    names.push_back(c.name);
    for (const auto& n : names) {
      if (n.empty() || n.starts_with("-"))
        return Fail(Format("command %q of %v: bad name", n, where));
      if (!seen.insert(n).second) return Fail(Format("command %v of %v: declared twice", n, where));
    }
    const std::string here = where + " " + c.name;
    if (!c.subcommands.empty() && c.action)
      return Fail(Format("command %v: a group has no action", here));
    if (!c.subcommands.empty() && c.args_taken != 0)
      return Fail(Format("command %v: a group takes no arguments", here));
    // An action that reads an argument it does not count would warn that
    // the argument is ignored on every run, and refuse one shaped as an
    // option.
    if (!c.args_usage.empty() && c.args_taken == 0)
      return Fail(Format("command %v: its usage names arguments but args_taken is 0", here));
    if (c.args_usage.empty() && c.args_taken != 0)
      return Fail(Format("command %v: takes arguments its usage does not name", here));
    RV_TRY(ValidateOptions(c.options, false, here));
    RV_TRY(ValidateCommands(c.subcommands, here));
  }
  return {};
}

// ---- help rendering -------------------------------------------------------

struct Row {
  std::string left;
  std::string right;
};

// Rows as two columns; continuation lines of a right side line up with it.
void AppendRows(std::string& out, const std::vector<Row>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  for (const auto& r : rows) {
    std::string line = "   " + r.left;
    if (!r.right.empty()) {
      line.append(width - r.left.size() + 2, ' ');
      std::string indent(3 + width + 2, ' ');
      for (char ch : r.right) {
        line.push_back(ch);
        if (ch == '\n') line += indent;
      }
    }
    out += line;
    out += '\n';
  }
}

std::string OptionUsage(const OptionSpec& o) {
  std::string right = o.usage;
  if (o.shown_default) {
    // Text and list defaults are shown quoted, the other kinds as they are.
    const bool quoted = o.kind == OptionKind::kText || o.kind == OptionKind::kList;
    right += Format(quoted ? " (default: %q)" : " (default: %v)", *o.shown_default);
  }
  if (!o.env_var.empty()) right += " [$" + o.env_var + "]";
  return right;
}

// Hidden options are skipped; a list shows as "--tag value [ --tag value ]", a switch without
// "value". The built-in help row always follows, and version only at the top.
std::vector<Row> OptionRows(std::span<const OptionSpec> options, const AppSpec& app, bool top) {
  std::vector<Row> rows;
  for (const auto& o : options) {
    if (o.hidden) continue;
    std::string left = "--" + o.name;
    for (const auto& a : o.aliases) left += ", --" + a;
    if (o.kind == OptionKind::kList) {
      left += " value [ --" + o.name + " value ]";
    } else if (o.kind != OptionKind::kSwitch) {
      left += " value";
    }
    rows.push_back({left, OptionUsage(o)});
  }
  rows.push_back({"--help", app.help_usage + " (default: false)"});
  if (top) rows.push_back({"--version", app.version_usage + " (default: false)"});
  return rows;
}

// Hidden commands are skipped and the built-in help row always comes last, in groups too.
std::vector<Row> CommandRows(std::span<const CommandSpec> commands) {
  std::vector<Row> rows;
  auto add = [&](const CommandSpec& c) {
    std::string left = c.name;
    for (const auto& a : c.aliases) left += ", " + a;
    rows.push_back({left, c.usage});
  };
  for (const auto& c : commands)
    if (!c.hidden) add(c);
  add(HelpCommand());
  return rows;
}

}  // namespace

// One shared instance: HelpTopic recognizes it by its address in a path, and help paths point at
// it for as long as the process runs.
const CommandSpec& HelpCommand() {
  static const CommandSpec* const kHelp = new CommandSpec{
      .name = std::string(kHelpName),
      .aliases = {std::string(kHelpAlias)},
      .usage = "Shows a list of commands or help for one command",
      .args_usage = "[command]",
  };
  return *kHelp;
}

// The name is required; the global options are checked before the command tree.
Result<void> ValidateAppSpec(const AppSpec& app) {
  if (app.name.empty()) return Fail("the application has no name");
  RV_TRY(ValidateOptions(app.global_options, true, app.name));
  return ValidateCommands(app.commands, app.name);
}

namespace {
// The fallback for an undeclared name when assert is compiled out: empty text, false, zero and no
// items.
const OptionValue& ZeroValue() {
  static const OptionValue kZero;
  return kZero;
}
}  // namespace

// The map's transparent comparator lets a string_view be looked up without building a string.
const OptionValue* OptionValues::Find(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

namespace {
// With asserts on, an undeclared name aborts; otherwise the shared zero value is returned.
const OptionValue& Lookup(const OptionValues& values, std::string_view name) {
  const OptionValue* v = values.Find(name);
  assert(v && "option not declared at this level");
  return v ? *v : ZeroValue();
}
}  // namespace

const std::string& OptionValues::Text(std::string_view name) const {
  return Lookup(*this, name).text;
}
bool OptionValues::Switch(std::string_view name) const { return Lookup(*this, name).on; }
int64_t OptionValues::Int(std::string_view name) const { return Lookup(*this, name).number; }
uint64_t OptionValues::Uint(std::string_view name) const {
  return Lookup(*this, name).unsigned_number;
}
config::Duration OptionValues::DurationValue(std::string_view name) const {
  return Lookup(*this, name).duration;
}
const std::vector<std::string>& OptionValues::List(std::string_view name) const {
  return Lookup(*this, name).items;
}
// A value from the environment counts as set; only the default does not.
bool OptionValues::IsSet(std::string_view name) const {
  return Lookup(*this, name).source != OptionValue::Source::kDefault;
}

// The first level from the top whose primary name matches; aliases do not match.
const OptionValues* ParsedCommand::LevelOptions(std::string_view name) const {
  for (const auto& l : levels)
    if (l.spec->name == name) return &l.options;
  return nullptr;
}

// An index past the arguments gives a shared empty string, so Arg(1) with one argument returns "".
const std::string& ParsedCommand::Arg(size_t index) const {
  static const std::string kEmpty;
  return index < args.size() ? args[index] : kEmpty;
}

ParseOutcome Parse(const AppSpec& app, std::span<const std::string> args, const EnvLookup& env) {
  LevelParse top = ParseLevel(app.global_options, true, args, 0, env);
  // An error among the global options has an empty path, so the application's help follows the
  // message, and the hooks do not run.
  if (top.error) return UsageError({}, *top.error);
  // "--help modify" gives the help of modify without running the hooks.
  if (top.help) {
    ParseOutcome out = HelpTopic(app, {}, args.subspan(top.next));
    out.command.globals = std::move(top.values);
    return out;
  }
  if (top.version) {
    ParseOutcome out;
    out.kind = OutcomeKind::kVersion;
    out.command.globals = std::move(top.values);
    return out;
  }

  ParsedCommand parsed;
  parsed.globals = std::move(top.values);
  std::vector<const CommandSpec*> path;
  size_t pos = top.next;
  // Each outcome past the global options runs the hooks and carries the levels parsed so far; it
  // is called once, on the return path.
  auto finish = [&](ParseOutcome out) {
    out.runs_hooks = true;
    out.command = std::move(parsed);
    return out;
  };
  std::span<const CommandSpec> commands = app.commands;
  while (true) {
    // Arguments ending at the top or at a group give the help of the path reached, the
    // application's when it is empty.
    if (pos >= args.size()) {
      ParseOutcome out;
      out.help_path = path;
      return finish(std::move(out));
    }
    const std::string& name = args[pos++];
    // "help" or "h" in place of a command name starts the help command under the current path.
    if (IsHelpName(name)) return finish(HelpCommandOutcome(app, path, args, pos, env));
    const CommandSpec* cmd = FindCommand(commands, name);
    if (!cmd) {
      ParseOutcome out;
      out.kind = OutcomeKind::kUnknownCommand;
      out.unknown_name = name;
      return finish(std::move(out));
    }
    path.push_back(cmd);
    // ParseLevel stops at the first non-option token, which is the next subcommand name or the
    // first argument.
    LevelParse level = ParseLevel(cmd->options, false, args, pos, env);
    if (level.error) return finish(UsageError(path, *level.error));
    if (level.help) {
      ParseOutcome out;
      out.help_path = path;
      return finish(std::move(out));
    }
    parsed.levels.push_back({cmd, std::move(level.values)});
    pos = level.next;
    if (!cmd->subcommands.empty()) {
      commands = cmd->subcommands;
      continue;
    }
    std::span<const std::string> rest = args.subspan(pos);
    // "modify help" resolves to modify's help, because HelpTopic stops at a command without
    // subcommands; "modify -- help" passes "help" as an argument.
    if (!level.ended_by_dashes && !rest.empty() && IsHelpName(rest.front())) {
      return finish(HelpCommandOutcome(app, path, args, pos + 1, env));
    }
    parsed.args.assign(rest.begin(), rest.end());
    IgnoredArgs ignored = CheckIgnoredArgs(app, path, parsed.args, level.ended_by_dashes);
    if (ignored.error) {
      // Decided by the command line alone: nothing runs, not even the hooks.
      ParseOutcome out = UsageError(path, *ignored.error);
      // The globals are kept so that the caller still has them, while nothing else is carried.
      out.command.globals = std::move(parsed.globals);
      return out;
    }
    // The parser's "--" is no argument: a command that counts its
    // arguments does not count it.
    if (ignored.dashes)
      parsed.args.erase(parsed.args.begin() + static_cast<std::ptrdiff_t>(*ignored.dashes));
    ParseOutcome out;
    out.kind = OutcomeKind::kRun;
    out.ignored_warning = std::move(ignored.warning);
    return finish(std::move(out));
  }
}

// A group's help lists its subcommands; a command's help shows its argument usage. For the path
// {ai, status} the name line reads "reviewer ai status".
std::string RenderHelp(const AppSpec& app, std::span<const CommandSpec* const> path) {
  std::string out;
  if (path.empty()) {
    out += "NAME:\n   " + app.name;
    if (!app.usage.empty()) out += " - " + app.usage;
    out += "\n\nUSAGE:\n   " + app.name +
           " [global options] command [command options] [arguments...]\n";
    if (!app.version.empty()) out += "\nVERSION:\n   " + app.version + "\n";
    out += "\nCOMMANDS:\n";
    AppendRows(out, CommandRows(app.commands));
    out += "\nGLOBAL OPTIONS:\n";
    AppendRows(out, OptionRows(app.global_options, app, true));
    return out;
  }
  const CommandSpec& cmd = *path.back();
  std::string full = app.name;
  for (const CommandSpec* c : path) full += " " + c->name;
  out += "NAME:\n   " + full;
  if (!cmd.usage.empty()) out += " - " + cmd.usage;
  out += "\n\nUSAGE:\n   " + full;
  if (!cmd.subcommands.empty()) {
    out += " [command options] command [arguments...]\n";
    out += "\nCOMMANDS:\n";
    AppendRows(out, CommandRows(cmd.subcommands));
  } else {
    out += " [command options]";
    if (!cmd.args_usage.empty()) out += " " + cmd.args_usage;
    out += "\n";
  }
  if (!cmd.aliases.empty()) {
    out += "\nALIASES:\n   ";
    for (size_t i = 0; i < cmd.aliases.size(); ++i) out += (i ? ", " : "") + cmd.aliases[i];
    out += "\n";
  }
  out += "\nOPTIONS:\n";
  AppendRows(out, OptionRows(cmd.options, app, false));
  return out;
}

std::string RenderUsageError(const AppSpec& app, std::span<const CommandSpec* const> path,
                             std::string_view message) {
  return Format("Incorrect Usage: %v\n\n", message) + RenderHelp(app, path);
}

std::string RenderUnknownCommand(std::string_view name) {
  return Format("No help topic for '%v'", name) + "\n";
}

std::string RenderVersion(const AppSpec& app) {
  return Format("%v version %v", app.name, app.version) + "\n";
}

// kRun writes nothing. Help and version go to out with status 0, a usage error goes to out with
// status 1 and the message as the error, and an unknown command goes to err with status 3.
OutcomeOutput RenderOutcome(const AppSpec& app, const ParseOutcome& outcome) {
  OutcomeOutput r;
  switch (outcome.kind) {
    case OutcomeKind::kRun: break;
    case OutcomeKind::kHelp: r.out = RenderHelp(app, outcome.help_path); break;
    case OutcomeKind::kVersion: r.out = RenderVersion(app); break;
    case OutcomeKind::kUsageError:
      r.out = RenderUsageError(app, outcome.help_path, outcome.message);
      r.exit_status = 1;
      r.error = Error(outcome.message);
      break;
    case OutcomeKind::kUnknownCommand:
      r.err = RenderUnknownCommand(outcome.unknown_name);
      r.exit_status = 3;
      break;
  }
  return r;
}

}  // namespace rv::cli
