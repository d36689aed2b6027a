// Builders for the option tables of the command factories: each returns a
// complete OptionSpec, so that a table reads one option to a line and a
// shared flag is spelled once. The With... forms wrap a built option.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cli/command_line.h"

namespace rv::cli {

// An option of the kind; a switch is "false" unless given.
inline OptionSpec Opt(std::string name, OptionKind kind, std::string_view usage) {
  OptionSpec o{.name = std::move(name), .kind = kind, .usage = std::string(usage)};
  if (kind == OptionKind::kSwitch) o.default_value = "false";
  return o;
}
inline OptionSpec Text(std::string name, std::string_view usage) {
  return Opt(std::move(name), OptionKind::kText, usage);
}
// A text option whose value names a file (the same parse as Text).
inline OptionSpec Path(std::string name, std::string_view usage) {
  return Text(std::move(name), usage);
}
inline OptionSpec Switch(std::string name, std::string_view usage) {
  return Opt(std::move(name), OptionKind::kSwitch, usage);
}

// The value when the option is given nowhere; the help shows no default.
inline OptionSpec WithDefault(OptionSpec o, std::string value) {
  o.default_value = std::move(value);
  return o;
}
// The value when the option is given nowhere, and the default the help
// shows (the value itself, or a shorter form of it).
inline OptionSpec WithShownDefault(OptionSpec o, std::string value, std::string shown) {
  o.default_value = std::move(value);
  o.shown_default = std::move(shown);
  return o;
}
// A branch option: a text that is "master" unless given, as the help shows.
inline OptionSpec Master(std::string name, std::string_view usage) {
  return WithShownDefault(Text(std::move(name), usage), "master", "master");
}
// Another name the option answers to.
inline OptionSpec WithAlias(OptionSpec o, std::string alias) {
  o.aliases.push_back(std::move(alias));
  return o;
}
// The variable the option falls back on when it is not on the command line.
inline OptionSpec WithEnv(OptionSpec o, std::string var) {
  o.env_var = std::move(var);
  return o;
}
// Accepted but not listed in the help.
inline OptionSpec Hidden(OptionSpec o) {
  o.hidden = true;
  return o;
}
// One of the application's own options (before the command name).
inline OptionSpec Global(OptionSpec o) {
  o.global = true;
  return o;
}

}  // namespace rv::cli
