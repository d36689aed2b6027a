// The environment-tag reader: fills a record from environment variables
// through the record's ordered field table. Each row names a field, the
// field's type name (the names the error texts print: "uint16",
// "time.Duration", "[]*url.URL"), its tags (variable, default, expansion,
// list separator) and how to set it.
//
// A field is parsed, in this order: a list splits its text at the separator
// and parses each piece as its element; a type with
// `Result<void> UnmarshalText(std::string_view)` reads itself; else the
// parser registered for the exact type name (a leading "*" dropped); else the
// parser of the field's kind (bool, text, signed and unsigned integers,
// floating point; a std::chrono::duration by its count); else the field has
// no parser.
#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/variants.h"
#include "config/env_values.h"
#include "config/environment.h"

namespace rv::config {

struct EnvTags {
  // The variable's name, optionally followed by options separated by ","
  // (the only option is "required"). Empty: the field is never read.
  std::string_view env;
  // The text used when the variable is unset or blank.
  std::string_view env_default;
  // "true" in any case: placeholders in the text are replaced from the
  // environment (unset names give empty text).
  std::string_view env_expand;
  // Separator of a list value; "," when empty.
  std::string_view env_separator;
};

// The tags in their order; the ones left out are empty.
constexpr EnvTags Tags(std::string_view env, std::string_view env_default = {},
                       std::string_view env_expand = {}, std::string_view env_separator = {}) {
  return EnvTags{env, env_default, env_expand, env_separator};
}

// What a parser by type gives: a value of exactly the field's type, or of
// its target type for an optional field. Not a bare std::any, nor an
// aggregate or a class with a converting constructor: std::any is
// constructible from anything, std::expected among it, so clang finds the
// constructor constraints of Result<std::any> depending on themselves.
struct ParsedValue {
  template <typename T>
  static ParsedValue Of(T v) {
    ParsedValue p;
    p.value = std::move(v);
    return p;
  }
  ParsedValue() = default;

  std::any value;
};

// A parser by exact type: reads a text into a value of the type.
using TypeParser = std::function<Result<ParsedValue>(std::string_view)>;
using TypeParsers = std::map<std::string, TypeParser, std::less<>>;

// The module's table of parsers by type name. It starts with "url.URL"
// (a Url; failures read "unable parse URL: %v") and "time.Duration" (a
// Duration; "unable to parser duration: %v") and only grows. Thread-safe.
void AddTypeParsers(const TypeParsers& parsers);
std::optional<TypeParser> FindTypeParser(std::string_view type_name);

// How a walk reads the environment and where it reports set-but-blank
// variables (by name, in the order they are met).
struct EnvWalk {
  EnvLookup env;
  std::function<void(std::string_view name)> on_empty;
};

// The process environment; each set-but-blank variable is reported on
// standard error as "Empty ENV variable <name>".
EnvWalk ProcessWalk();

template <typename T>
concept TextUnmarshaler = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Result<void>>;
};

template <typename Record>
struct EnvField {
  std::string_view name;
  std::string_view type_name;
  EnvTags tags;
  // Sets the field from a non-empty text; the error is the field error.
  std::function<Result<void>(Record&, std::string_view text)> set;
  // Nested records only: fills the nested record's fields.
  std::function<Result<void>(Record&, const EnvWalk&)> visit;
};

// The text of a field before it is parsed (below), or the error of its tag
// options.
Result<std::string> ReadFieldText(const EnvTags& tags, const EnvWalk& walk);

namespace env_internal {

Error ParseError(std::string_view field, std::string_view type_name, const Error& cause);
Error NoParserError(std::string_view field, std::string_view type_name);

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <typename T>
struct IsChronoDuration : std::false_type {};
template <typename R, typename P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

// The parser of a kind; nullopt when T has no kind parser.
template <typename T>
std::optional<Result<T>> ParseKind(std::string_view text) {
  if constexpr (std::is_same_v<T, bool>) {
    return ParseBool(text);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Result<T>(std::string(text));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    Result<int64_t> v = ParseInt(text, static_cast<int>(sizeof(T) * 8));
    if (!v) return Result<T>(Fail(v.error()));
    return Result<T>(static_cast<T>(*v));
  } else if constexpr (std::is_integral_v<T>) {
    Result<uint64_t> v = ParseUint(text, static_cast<int>(sizeof(T) * 8));
    if (!v) return Result<T>(Fail(v.error()));
    return Result<T>(static_cast<T>(*v));
  } else if constexpr (std::is_floating_point_v<T>) {
    Result<double> v = ParseFloat(text, sizeof(T) == 4 ? 32 : 64);
    if (!v) return Result<T>(Fail(v.error()));
    return Result<T>(static_cast<T>(*v));
  } else if constexpr (IsChronoDuration<T>::value) {
    std::optional<Result<typename T::rep>> v = ParseKind<typename T::rep>(text);
    if (!*v) return Result<T>(Fail(v->error()));
    return Result<T>(T(**v));
  } else {
    return std::nullopt;
  }
}

// Parses one value of type T (not a list). Sets *no_parser when T has no
// parser at all.
template <typename T>
Result<void> ParseValue(T& dst, std::string_view text, std::string_view type_name,
                        bool* no_parser) {
  if constexpr (kIsOptional<T>) {
    using Target = typename T::value_type;
    if (type_name.starts_with('*')) type_name.remove_prefix(1);
    Target value{};
    RV_TRY(ParseValue(value, text, type_name, no_parser));
    dst = std::move(value);
    return {};
  } else {
    if constexpr (TextUnmarshaler<T>) {
      return dst.UnmarshalText(text);
    } else {
      if (std::optional<TypeParser> parser = FindTypeParser(type_name)) {
        Result<ParsedValue> v = (*parser)(text);
        if (!v) return Fail(v.error());
        if (const T* typed = std::any_cast<T>(&v->value)) {
          dst = *typed;
          return {};
        }
        return Fail(Format("parser of type %q gave a value of another type", type_name));
      }
      std::optional<Result<T>> v = ParseKind<T>(text);
      if (!v) {
        *no_parser = true;
        return Fail("no parser");
      }
      if (!*v) return Fail(v->error());
      dst = std::move(**v);
      return {};
    }
  }
}

template <typename T>
Result<void> SetFromText(T& dst, std::string_view text, std::string_view field,
                         std::string_view type_name, const EnvTags& tags) {
  bool no_parser = false;
  Result<void> r;
  if constexpr (IsVector<T>::value) {
    using Elem = typename T::value_type;
    std::string_view elem_type = type_name;
    if (elem_type.starts_with("[]")) elem_type.remove_prefix(2);
    const std::string_view sep = tags.env_separator.empty() ? "," : tags.env_separator;
    T values;
    size_t start = 0;
    while (true) {
      const size_t end = text.find(sep, start);
      const std::string_view piece =
          text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      Elem value{};
      r = ParseValue(value, piece, elem_type, &no_parser);
      if (!r) break;
      values.push_back(std::move(value));
      if (end == std::string_view::npos) break;
      start = end + sep.size();
    }
    if (r) dst = std::move(values);
  } else {
    r = ParseValue(dst, text, type_name, &no_parser);
  }
  if (no_parser) return Fail(NoParserError(field, type_name));
  if (!r) return Fail(ParseError(field, type_name, r.error()));
  return {};
}

template <typename M>
struct MemberTraits;
template <typename R, typename T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};

}  // namespace env_internal

// Fills the fields of a record in table order; the first error ends the
// walk and is returned.
template <typename Record>
Result<void> FillFields(Record& record, std::span<const EnvField<Record>> fields,
                        const EnvWalk& walk) {
  for (const EnvField<Record>& f : fields) {
    std::string text = RV_TRY(ReadFieldText(f.tags, walk));
    if (!text.empty()) {
      RV_TRY(f.set(record, text));
    } else if (f.visit) {
      RV_TRY(f.visit(record, walk));
    }
  }
  return {};
}

// A row of a field table for a data member.
template <auto Member>
EnvField<typename env_internal::MemberTraits<decltype(Member)>::Record> Field(
    std::string_view name, std::string_view type_name, EnvTags tags = {}) {
  using Record = typename env_internal::MemberTraits<decltype(Member)>::Record;
  EnvField<Record> f{name, type_name, tags, nullptr, nullptr};
  f.set = [name, type_name, tags](Record& r, std::string_view text) {
    return env_internal::SetFromText(r.*Member, text, name, type_name, tags);
  };
  return f;
}

// A row for a member that is itself a record with a field table of its own
// (found as EnvFieldsOf(const Nested*)). With an empty text its fields are
// filled in turn.
template <auto Member>
EnvField<typename env_internal::MemberTraits<decltype(Member)>::Record> RecordField(
    std::string_view name, std::string_view type_name, EnvTags tags = {}) {
  using Record = typename env_internal::MemberTraits<decltype(Member)>::Record;
  using Nested = typename env_internal::MemberTraits<decltype(Member)>::Type;
  EnvField<Record> f = Field<Member>(name, type_name, tags);
  f.visit = [](Record& r, const EnvWalk& walk) {
    Nested& nested = r.*Member;
    return FillFields<Nested>(nested, EnvFieldsOf(static_cast<const Nested*>(nullptr)), walk);
  };
  return f;
}

// Fills *target from the environment. `parsers` are first merged into the
// module's table of parsers by type, for the rest of the process. The
// record's table is EnvFieldsOf(const Record*). Returns the first error.
template <typename Record>
Result<void> ParseWithFuncs(Record* target, const TypeParsers& parsers, const EnvWalk& walk) {
  if (!target) return Fail("env: expected a pointer to a Struct");
  AddTypeParsers(parsers);
  return FillFields<Record>(*target, EnvFieldsOf(static_cast<const Record*>(nullptr)), walk);
}

// ParseWithFuncs over the process environment (ProcessWalk).
template <typename Record>
Result<void> ParseWithFuncs(Record* target, const TypeParsers& parsers) {
  return ParseWithFuncs(target, parsers, ProcessWalk());
}

}  // namespace rv::config
