#include "base/bounded_json.h"

#include <cstddef>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/utf8.h"

namespace rv {
namespace {

// The token without the bytes of a character that the parser broke off
// where it stopped: it stops on the first byte of a character where a
// value should start, or inside one, and quotes the bytes of it that it
// took. Those are no fault of the text, which holds the whole character, so
// a message leaves them out; bytes the text itself breaks stay, escaped.
std::string_view WithoutBrokenOff(std::string_view token, std::string_view text, size_t read) {
  // The token is the text's own bytes up to where the parser stopped, but
  // for a control character, which it quotes as "<U+XXXX>".
  if (token.size() > read || read > text.size() ||
      text.substr(read - token.size(), token.size()) != token) {
    return token;
  }
  const size_t cut = utf8::CutTail(token);
  char32_t rune;
  if (cut == 0 || utf8::Decode(text, read - cut, &rune) <= cut) return token;
  return token.substr(0, token.size() - cut);
}

// The parser's message with the token it quotes ("last read: '...'",
// "number overflow parsing '...'") as an excerpt: the token may be a whole
// text of megabytes, or end inside a character.
std::string TokenExcerpted(std::string message, std::string_view text, size_t read,
                           std::string_view token) {
  const std::string quoted = "'" + std::string(token) + "'";
  if (const size_t at = message.rfind(quoted); at != std::string::npos) {
    message.replace(at, quoted.size(), "'" + Excerpt(WithoutBrokenOff(token, text, read)) + "'");
  }
  return message;
}

// The library's own tree builder (the one its parse uses), behind a counter
// of open arrays and objects: the first level past the limit stops the parse.
template <typename BasicJson>
class BoundedBuilder {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  BoundedBuilder(BasicJson& root, std::string_view text)
      : tree_(root, /*allow_exceptions=*/false), text_(text) {}

  bool null() { return tree_.null(); }
  bool boolean(bool v) { return tree_.boolean(v); }
  bool number_integer(number_integer_t v) { return tree_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return tree_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& text) { return tree_.number_float(v, text); }
  bool string(string_t& v) { return tree_.string(v); }
  bool binary(binary_t& v) { return tree_.binary(v); }
  bool key(string_t& v) { return tree_.key(v); }
  bool start_object(std::size_t n) { return Open() && tree_.start_object(n); }
  bool end_object() {
    --depth_;
    return tree_.end_object();
  }
  bool start_array(std::size_t n) { return Open() && tree_.start_array(n); }
  bool end_array() {
    --depth_;
    return tree_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t read, const std::string& token, const Exception& e) {
    error_ = Error(TokenExcerpted(e.what(), text_, read, token));
    stop_ = JsonParseStop{.read = read, .token = token};
    return false;
  }

  // Why the parse stopped; set whenever sax_parse returned false.
  std::optional<Error>& Failure() { return error_; }
  // Where the parser refused the text, if it did.
  std::optional<JsonParseStop>& Stop() { return stop_; }

 private:
  bool Open() {
    if (++depth_ <= kMaxJsonNesting) return true;
    error_ = JsonTooDeep();
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<BasicJson> tree_;
  std::string_view text_;
  int depth_ = 0;
  std::optional<Error> error_;
  std::optional<JsonParseStop> stop_;
};

// The same counter over the library's tokens, keeping nothing; a syntax
// fault ends the walk as a text that is not too deep.
class NestingCheck {
 public:
  using Json = nlohmann::json;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool key(Json::string_t&) { return true; }
  bool start_object(std::size_t) { return Open(); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return Open(); }
  bool end_array() {
    --depth_;
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  bool TooDeepFound() const { return too_deep_; }

 private:
  bool Open() {
    too_deep_ = ++depth_ > kMaxJsonNesting;
    return !too_deep_;
  }

  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

template <typename BasicJson>
Result<BasicJson> ParseBoundedJson(std::string_view text, std::optional<JsonParseStop>* stop) {
  BasicJson root;
  BoundedBuilder<BasicJson> builder(root, text);
  try {
    if (BasicJson::sax_parse(text, &builder)) return root;
  } catch (const typename BasicJson::exception& e) {
    return Fail(Error(e.what()));
  }
  if (stop != nullptr && builder.Stop()) *stop = std::move(builder.Stop());
  std::optional<Error>& failure = builder.Failure();
  return Fail(failure ? *std::move(failure) : Error("malformed JSON"));
}

Error JsonTooDeep() { return Error(Format("nested deeper than %d levels", kMaxJsonNesting)); }

Result<void> CheckJsonNesting(std::string_view text) {
  NestingCheck check;
  try {
    nlohmann::json::sax_parse(text, &check);
  } catch (const nlohmann::json::exception&) {
    // A fault of the text's syntax, which is not this check's to report.
  }
  if (check.TooDeepFound()) return Fail(JsonTooDeep());
  return {};
}

template Result<nlohmann::json> ParseBoundedJson<nlohmann::json>(std::string_view,
                                                                 std::optional<JsonParseStop>*);
template Result<nlohmann::ordered_json> ParseBoundedJson<nlohmann::ordered_json>(
    std::string_view, std::optional<JsonParseStop>*);
template Result<OrderedJson> ParseBoundedJson<OrderedJson>(std::string_view,
                                                           std::optional<JsonParseStop>*);

}  // namespace rv
