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
    // The library's message ends with the part of the pattern at fault,
    // which may be most of it.
    std::string_view reason = re->error();
    const std::string_view at_fault = re->error_arg();
    if (reason.ends_with(at_fault)) reason.remove_suffix(at_fault.size());
    errors->push_back(
        Errorf("invalid regexp '%v', err : %v%v", Excerpt(text), reason, Excerpt(at_fault)));
    return nullptr;
  }
  const RE2* held = re.get();
  compiled_.emplace(std::string(key), std::move(re));
  return held;
}

}  // namespace rv::engine
