/*
 * Copies the process environment, expands shell-style "$name" and "${name}" references through a
 * mapping the caller supplies, and picks cache directories from an environment lookup. Expand
 * walks the text once and hands each "$" reference to ShellName, which returns the name and how
 * many bytes it spans.
 */
#include "config/environment.h"

#include "base/format.h"

extern char** environ;

namespace rv::config {
namespace {

bool IsShellSpecial(char c) {
  // Each of these characters forms a whole name by itself, as in "$1" or "${?}".
  return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos;
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a "$" and the number of bytes it takes; an empty name with
// a width means bad syntax whose bytes are dropped.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  // "{}" gives an empty name of width 2, and "{abc" with no closing brace gives an empty name of
  // width 1, so only "${" is dropped. A byte that starts no name gives width 0, and Expand keeps
  // the "$".
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};
  }
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  // A null environ yields an empty list, and each entry is copied as its full NAME=value text.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string Expand(std::string_view s,
                   const std::function<std::string(std::string_view)>& mapping) {
  std::string out;
  size_t copied = 0;  // s[copied, j) is still to be copied
  for (size_t j = 0; j < s.size(); ++j) {
    // A "$" at the very end starts no reference and is copied as it is.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s, copied, j - copied);
    auto [name, width] = ShellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: the bytes are dropped
    } else if (name.empty()) {
      out += '$';
    } else {
      out += mapping(name);
    }
    // Skips the name's bytes and points copied past them. With "$%", width 0 leaves "%" to be
    // copied after the kept "$".
    j += width;
    copied = j + 1;
  }
  if (copied < s.size()) out.append(s, copied);
  return out;
}

std::string ExpandEnv(std::string_view text, const EnvLookup& env) {
  return Expand(text, [&env](std::string_view name) { return env(name).value_or(""); });
}

Result<std::string> UserCacheDir(const EnvLookup& env) {
  // An empty value counts as unset here and falls back to HOME plus "/.cache".
  std::string dir = env("XDG_CACHE_HOME").value_or("");
  if (dir.empty()) {
    dir = env("HOME").value_or("");
    if (dir.empty()) return Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
    dir += "/.cache";
  }
  return dir;
}

Result<std::string> ToolCacheDir(const EnvLookup& env) {
  // Any value that is present wins, even an empty one, because only the optional's presence is
  // tested.
  if (std::optional<std::string> dir = env("TROVIR_CACHE_DIR")) return *dir;
  return UserCacheDir(env);
}

}  // namespace rv::config
