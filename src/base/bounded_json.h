// Parsing JSON that comes from outside the program: server replies, stored
// records, bodies shown in debug records.
//
// nlohmann's parser builds a value of any depth without recursing, and its
// values are destroyed without recursing too; but copying, comparing,
// dumping and walking a value recurse once per level, so a reply nested
// 200,000 levels deep overflows the stack as soon as it is used.
// ParseBoundedJson refuses such a text while reading it: no value deeper
// than kMaxJsonNesting is ever built, and every later walk over what it
// returns is bounded by the limit.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ordered_json.h"

namespace rv {

// How deeply arrays and objects may nest in outside JSON, the outermost
// counting as level 1. The replies and records the tool reads nest a few
// levels; the recursive walks over a value stay far from the stack's end at
// this depth, sanitizer builds included.
inline constexpr int kMaxJsonNesting = 256;

// Where the parser stopped in a text it refused as malformed (its syntax,
// or a number past the range of a double), for a reader that words the
// fault itself: how many bytes of the text it had taken, and the last token
// it read, as its message quotes it ("last read: '...'", a control
// character as "<U+XXXX>"). A number's token is its own bytes, so the
// number starts token.size() bytes before `read`.
struct JsonParseStop {
  size_t read = 0;
  std::string token;
};

// Parses one JSON text (nothing but blanks may follow the value) into a
// nlohmann::json, nlohmann::ordered_json or OrderedJson, the same value the
// library's own parse gives. Fails with the parser's message for malformed
// text (the token it quotes as an excerpt, without the bytes of a character
// the parser broke off where it stopped), or "nested deeper than 256
// levels" for a text that opens one more array or object than
// kMaxJsonNesting allows; nothing of such a text is kept. Where the parser
// refused the text as malformed, *stop (when given) is set to where; it is
// left as it was otherwise.
template <typename BasicJson>
Result<BasicJson> ParseBoundedJson(std::string_view text,
                                   std::optional<JsonParseStop>* stop = nullptr);

// Reads a text as ParseBoundedJson does, keeping nothing, for a text that
// another parser then reads: fails with the same "nested deeper than 256
// levels" where ParseBoundedJson would, and succeeds otherwise (also on
// malformed text, whose fault the other parser then reports in its own
// words).
Result<void> CheckJsonNesting(std::string_view text);

// The failure both give for a text nested too deep, "nested deeper than 256
// levels", for other readers that hold their texts to the same limit.
Error JsonTooDeep();

extern template Result<nlohmann::json> ParseBoundedJson<nlohmann::json>(
    std::string_view, std::optional<JsonParseStop>*);
extern template Result<nlohmann::ordered_json> ParseBoundedJson<nlohmann::ordered_json>(
    std::string_view, std::optional<JsonParseStop>*);
extern template Result<OrderedJson> ParseBoundedJson<OrderedJson>(std::string_view,
                                                                  std::optional<JsonParseStop>*);

}  // namespace rv
