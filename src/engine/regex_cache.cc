#include "engine/regex_cache.h"

#include "base/format.h"
#include "base/utf8.h"

namespace rv::engine {
namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return r >= U'\u2000' && r <= U'\u200A';
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    char32_t rune;
    const size_t n = utf8::Decode(text, pos, &rune);
    if (!IsSpace(rune)) {
      if (begin == text.size()) begin = pos;
      end = pos + n;
    }
    pos += n;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

RegexCache::RegexCache() {
  // The library would otherwise write every compile failure to standard
  // error; failures are reported as recorded errors instead.
  options_.set_log_errors(false);
}

const RE2* RegexCache::Get(std::string_view text, std::vector<Error>* errors) {
  const std::string_view key = TrimSpace(text);
  if (auto it = compiled_.find(key); it != compiled_.end()) return it->second.get();
  auto re = std::make_unique<const RE2>(key, options_);
  if (!re->ok()) {
    errors->push_back(Errorf("invalid regexp '%v', err : %v", text, re->error()));
    return nullptr;
  }
  const RE2* held = re.get();
  compiled_.emplace(std::string(key), std::move(re));
  return held;
}

}  // namespace rv::engine
