#include "engine/regex_cache.h"

#include "base/format.h"
#include "base/utf8.h"

namespace rv::engine {

RegexCache::RegexCache() {
  // The library would otherwise write every compile failure to standard
  // error; failures are reported as recorded errors instead.
  options_.set_log_errors(false);
}

const RE2* RegexCache::Get(std::string_view text, std::vector<Error>* errors) {
  const std::string_view key = utf8::TrimSpace(text);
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
