#include "formats/rest/json_fields.h"

#include "base/bounded_json.h"
#include "base/format.h"

namespace rv::formats {

std::string JsonPath::String() const {
  std::vector<const JsonPath*> chain;
  for (const JsonPath* p = this; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const JsonPath& p = **it;
    if (p.index != kNoIndex) {
      out += '[';
      out += std::to_string(p.index);
      out += ']';
    } else if (!p.key.empty() || p.parent != nullptr) {
      if (!out.empty()) out += '.';
      out += p.key;
    }
  }
  return out;
}

namespace json_internal {

Error TypeError(const Json& got, std::string_view want, const JsonPath& path) {
  std::string what;
  if (got.is_number()) {
    what = "number " + got.dump();
  } else if (got.is_boolean()) {
    what = "bool";
  } else {
    what = got.type_name();
  }
  // The keys of a path are the input's.
  const std::string where = path.String();
  if (where.empty()) return Errorf("json: cannot unmarshal %s into value of type %s", what, want);
  return Errorf("json: cannot unmarshal %s into %s of type %s", what, QuotedExcerpt(where), want);
}

Error TimeError(const Error& cause, const JsonPath& path) {
  return Errorf("json: bad time in %s: %w", QuotedExcerpt(path.String()), cause);
}

Result<OrderedJson> EncodeTime(const Time& time) {
  Result<std::string> text = FormatRFC3339(time, Fraction::kTrimmed);
  if (!text) return Fail(Errorf("json: cannot write time: %w", text.error()));
  return OrderedJson(*std::move(text));
}

}  // namespace json_internal

Result<OrderedJson> FieldWriter::Finish() && {
  if (error_) return Fail(*std::move(error_));
  return std::move(object_);
}

Result<void> FieldReader::Finish() && {
  if (error_) return Fail(*std::move(error_));
  return {};
}

Result<Json> ParseJson(std::string_view text) {
  Result<Json> json = ParseBoundedJson<Json>(text);
  // The parser's text quotes the token at fault as an excerpt.
  if (!json) return Fail(Errorf("json: %s", json.error().Message()));
  return json;
}

std::string JsonText(const OrderedJson& json) {
  // The replace handler turns bytes that are not UTF-8 into U+FFFD instead
  // of throwing, so dump cannot fail here.
  const std::string raw = json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  // These characters can only occur inside texts (keys or values), so they
  // are escaped wherever they appear.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace rv::formats
