// rv::Format: printf-like formatting with the verbs of the system's messages.
//
// Verbs: %v (plain form), %+v, %s, %d, %q, %x, %X, %o, %b, %c, %t, %T, %f,
// %e, %g, %w and %%, with the flags "+-# 0", a width and a precision.
// Plain form: a text unchanged, a number in decimal, an error as its message,
// a list as "[a b]", a map as "map[k:v]", an absent value as "<nil>".
// Misuse is printed in place, never thrown: "%!d(string=x)", "%!v(MISSING)",
// "%!(EXTRA int=1)".
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace rv {

// One argument of Format, converted from the caller's value. Texts are held
// by reference: a FmtValue lives only for the Format call.
struct FmtValue {
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kList, kMap };
  Kind kind = Kind::kNil;
  const char* type = "<nil>";  // type name for %T and misuse reports
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;
  std::string owned;  // backing store of s when the text was computed
  const Error* err = nullptr;
  std::vector<FmtValue> items;  // list elements, or map keys and values alternating
};

// Conversions. Types with a String() member format as that text.
inline FmtValue ToFmt(std::nullptr_t) { return {}; }
inline FmtValue ToFmt(bool v) {
  FmtValue r;
  r.kind = FmtValue::Kind::kBool, r.type = "bool", r.b = v;
  return r;
}
inline FmtValue ToFmt(std::string_view v) {
  FmtValue r;
  r.kind = FmtValue::Kind::kString, r.type = "string", r.s = v;
  return r;
}
inline FmtValue ToFmt(const std::string& v) { return ToFmt(std::string_view(v)); }
inline FmtValue ToFmt(const char* v) { return v ? ToFmt(std::string_view(v)) : FmtValue{}; }
inline FmtValue ToFmt(char v) {
  FmtValue r = ToFmt(std::string_view());
  r.owned.assign(1, v);
  r.s = r.owned;
  return r;
}
inline FmtValue ToFmt(const Error& e) {
  FmtValue r;
  r.kind = FmtValue::Kind::kError, r.type = "*errors.errorString", r.err = &e;
  return r;
}
inline FmtValue ToFmt(const Error* e) { return e ? ToFmt(*e) : FmtValue{}; }

template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
FmtValue ToFmt(T v) {
  FmtValue r;
  if constexpr (std::is_signed_v<T>) {
    r.kind = FmtValue::Kind::kInt, r.i = v;
    r.type = sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int" : "int64";
  } else {
    r.kind = FmtValue::Kind::kUint, r.u = v;
    r.type = sizeof(T) == 1   ? "uint8"
             : sizeof(T) == 2 ? "uint16"
             : sizeof(T) == 4 ? "uint32"
                              : "uint64";
  }
  return r;
}
template <typename T>
  requires std::is_enum_v<T>
FmtValue ToFmt(T v) {
  return ToFmt(static_cast<std::underlying_type_t<T>>(v));
}
template <std::floating_point T>
FmtValue ToFmt(T v) {
  FmtValue r;
  r.kind = FmtValue::Kind::kFloat, r.type = sizeof(T) == 4 ? "float32" : "float64", r.f = v;
  return r;
}
template <typename T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
FmtValue ToFmt(const T& v) {
  FmtValue r = ToFmt(std::string_view());
  r.owned = v.String();
  r.s = r.owned;
  return r;
}
template <typename T>
FmtValue ToFmt(const std::optional<T>& v) {
  return v ? ToFmt(*v) : FmtValue{};
}
template <typename T>
FmtValue ToFmt(std::span<const T> v) {
  FmtValue r;
  r.kind = FmtValue::Kind::kList, r.type = "[]";
  r.items.reserve(v.size());
  for (const T& e : v) r.items.push_back(ToFmt(e));
  return r;
}
template <typename T, typename A>
FmtValue ToFmt(const std::vector<T, A>& v) {
  return ToFmt(std::span<const T>(v));
}
template <typename K, typename V, typename C, typename A>
FmtValue ToFmt(const std::map<K, V, C, A>& m) {
  FmtValue r;
  r.kind = FmtValue::Kind::kMap, r.type = "map";
  for (const auto& [k, v] : m) {
    r.items.push_back(ToFmt(k));
    r.items.push_back(ToFmt(v));
  }
  return r;
}

// How the %v, %s and %w verbs write the text of an argument (a text, or an
// error's message): as it is, or with its control bytes escaped
// (EscapeControls) for a log line, which a value must not be able to end.
// The format text itself is never changed.
enum class ArgText { kAsIs, kEscaped };

// Formats with already converted arguments. The first error given to a %w
// verb is stored in *wrapped when wrapped is not null.
std::string FormatValues(std::string_view format, std::span<const FmtValue> args,
                         const Error** wrapped = nullptr, ArgText arg_text = ArgText::kAsIs);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatValues(format, {});
  } else {
    const FmtValue values[] = {ToFmt(args)...};
    return FormatValues(format, values);
  }
}

// An Error with the formatted message; the argument of the first %w verb
// becomes its cause.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const Error* wrapped = nullptr;
  std::string message;
  if constexpr (sizeof...(Args) == 0) {
    message = FormatValues(format, {}, &wrapped);
  } else {
    const FmtValue values[] = {ToFmt(args)...};
    message = FormatValues(format, values, &wrapped);
  }
  Error e(std::move(message));
  if (wrapped) e.WithCause(*wrapped);
  return e;
}

// The operands one after another in their plain form, a blank between two
// operands when neither is a text.
std::string SprintValues(std::span<const FmtValue> args, ArgText arg_text = ArgText::kAsIs);

// Quotes a text as a double-quoted literal with backslash escapes (the %q form).
std::string Quote(std::string_view text);
// The texts quoted so, one ", " between two: what a refusal lists the
// accepted words with ("\"json\", \"jsonf\", \"text\"").
std::string QuotedList(std::span<const std::string_view> texts);

// The text with each control byte (below 0x20, and 0x7F) written as an
// escape: "\n", "\r", "\t", else "\u00XX"; everything else, invalid UTF-8
// included, unchanged. Escaping twice changes nothing more.
std::string EscapeControls(std::string_view text);

// The most of an outside text that a message quotes (a reply body, an
// input line, a key or a token of a parsed text, a rule).
inline constexpr size_t kExcerptBytes = 120;
// Outside input as a message quotes it: short, on one line, and UTF-8
// whatever the input holds. It is the text's whole characters up to
// kExcerptBytes bytes of it (a byte that is no part of a well-formed UTF-8
// character counts as one), each control byte written as EscapeControls
// writes it ("\n", "\r", "\t", else "\u00XX") and each byte that is no part
// of a character as "\xXX"; every other byte as it is, a backslash
// included. When the text is longer, "… (N bytes in all)" follows, N the
// text's size.
std::string Excerpt(std::string_view text);
// The same characters of the text in the %q form (Quote), as a message
// that quotes the value in double quotes writes every other value: its
// escapes are the verb's (a control byte and a byte that is no part of a
// character as "\xXX", "\n", ..., a quote and a backslash escaped too).
// The mark of a cut comes before the closing quote.
std::string QuotedExcerpt(std::string_view text);

// A library's error text made one line (each line feed a blank, a carriage
// return dropped), so that a message holding it stays one log entry.
std::string OneLine(std::string_view text);

}  // namespace rv
