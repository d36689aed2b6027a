/*
 * Holds the reader's non-template parts: a process-wide table of parsers by type name, the walk
 * over the process environment, and the reading of one field's text from its tags. The table is
 * built on first use with the "url.URL" and "time.Duration" parsers, and one mutex guards every
 * later registration and lookup. ReadFieldText splits the env tag, reads and trims the variable,
 * falls back to the default, optionally expands placeholders, then applies the tag options.
 */
#include "config/env_reader.h"

#include <unistd.h>

#include <mutex>

#include "base/ascii.h"
#include "base/io.h"
#include "config/url.h"

namespace rv::config {
namespace {

struct ParserTable {
  std::mutex mu;
  TypeParsers parsers;
};

ParserTable& Table() {
  // Built once, even under concurrent first calls, and never freed, so lookups still work during
  // static destruction.
  static ParserTable* table = [] {
    auto* t = new ParserTable;
    t->parsers["url.URL"] = [](std::string_view text) -> Result<ParsedValue> {
      Result<Url> u = ParseUrl(text);
      if (!u) return Fail(Errorf("unable parse URL: %v", u.error()));
      return ParsedValue::Of(std::move(*u));
    };
    t->parsers["time.Duration"] = [](std::string_view text) -> Result<ParsedValue> {
      Result<Duration> d = ParseDuration(text);
      if (!d) return Fail(Errorf("unable to parser duration: %v", d.error()));
      return ParsedValue::Of(*d);
    };
    return t;
  }();
  return *table;
}

}  // namespace

EnvWalk ProcessWalk() {
  return EnvWalk{ProcessEnv(), [](std::string_view name) {
                   // On standard error, as start-up's notice: standard output
                   // is the command's own. Best effort: no one else to tell.
                   (void)WriteLine(STDERR_FILENO, Format("Empty ENV variable %s", name));
                 }};
}

void AddTypeParsers(const TypeParsers& parsers) {
  if (parsers.empty()) return;
  ParserTable& t = Table();
  std::lock_guard lock(t.mu);
  // A later parser for an existing name replaces the earlier one, built-ins included.
  for (const auto& [type, parser] : parsers) t.parsers.insert_or_assign(type, parser);
}

std::optional<TypeParser> FindTypeParser(std::string_view type_name) {
  ParserTable& t = Table();
  std::lock_guard lock(t.mu);
  auto it = t.parsers.find(type_name);
  if (it == t.parsers.end()) return std::nullopt;
  // The std::function is returned by value, so the caller runs it after the lock is released.
  return it->second;
}

Result<std::string> ReadFieldText(const EnvTags& tags, const EnvWalk& walk) {
  std::vector<std::string_view> parts;
  // "PORT,required" gives {"PORT", "required"}, and an empty tag gives {""}, so parts[0] always
  // exists.
  for (size_t start = 0;;) {
    const size_t comma = tags.env.find(',', start);
    parts.push_back(
        tags.env.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const std::string_view name = parts[0];
  std::optional<std::string> raw;
  if (!name.empty()) raw = walk.env(name);
  std::string text;
  if (!raw) {
    text = tags.env_default;
  } else {
    text = ascii::TrimBlankTabCrLf(*raw);
    if (text.empty()) {
      if (walk.on_empty) walk.on_empty(name);
      text = tags.env_default;
    }
  }
  // Expansion applies to the default text as well as to a read value.
  if (ascii::EqualFold(tags.env_expand, "true")) text = ExpandEnv(text, walk.env);
  std::optional<Error> err;
  for (size_t i = 1; i < parts.size(); ++i) {
    // Empty options, as in "PORT,,required", are skipped.
    if (parts[i].empty()) continue;
    if (parts[i] == "required") {
      if (raw) {
        text = *raw;
        err.reset();
      } else {
        err = Errorf("env: required environment variable %q is not set", name);
      }
    } else {
      err = Errorf("env: tag option %q not supported", parts[i]);
    }
  }
  if (err) return Fail(*err);
  return text;
}

namespace env_internal {

Error ParseError(std::string_view field, std::string_view type_name, const Error& cause) {
  Error e = Errorf("env: parse error on field \"%s\" of type \"%s\": %v", field, type_name, cause);
  // The cause is kept attached as well as printed, so callers can inspect it.
  e.WithCause(cause);
  return e;
}

Error NoParserError(std::string_view field, std::string_view type_name) {
  return Errorf("env: no parser found for field \"%s\" of type \"%s\"", field, type_name);
}

}  // namespace env_internal
}  // namespace rv::config
