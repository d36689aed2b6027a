#include "config/language.h"

#include <unicode/uchar.h>

#include <atomic>

#include "base/utf8.h"
#include "config/localized_text.h"

namespace rv::config {
namespace {

enum Language : int { kUnset = 0, kEnglish = 1, kRussian = 2 };

std::atomic<int>& Current() {
  static std::atomic<int> current{kUnset};
  return current;
}

// Maps every code point (an invalid byte reads as U+FFFD) by simple case
// mapping.
std::string MapRunes(std::string_view text, UChar32 (*map)(UChar32)) {
  std::string out;
  char32_t r;
  for (size_t pos = 0, n; (n = utf8::Decode(text, pos, &r)) > 0; pos += n)
    utf8::Append(out, static_cast<char32_t>(map(static_cast<UChar32>(r))));
  return out;
}

void Store(std::string_view language) {
  Current().store(language == "ru"   ? kRussian
                  : language == "en" ? kEnglish
                                     : kUnset,
                  std::memory_order_release);
}

}  // namespace

Result<std::string> DetectLanguage(const EnvLookup& env) {
  std::string locale = env("LC_ALL").value_or("");
  if (locale.empty()) locale = env("LANG").value_or("");
  if (locale.empty()) return Fail("Could not detect Language");
  std::string part = locale.substr(0, locale.find('.'));
  for (char& c : part)
    if (c == '-') c = '_';
  return part.substr(0, part.find('_'));
}

Result<std::string> DetectLanguage() { return DetectLanguage(ProcessEnv()); }

std::string SelectLanguage(const EnvLookup& env, std::span<const std::string> entries) {
  Result<std::string> detected = DetectLanguage(env);
  std::string language = detected && *detected == "ru" ? "ru" : "en";
  for (const std::string& entry : entries) {
    const size_t eq = entry.find('=');
    if (MapRunes(std::string_view(entry).substr(0, eq), u_toupper) != "TROVIR_LANG") continue;
    std::string_view value;
    if (eq != std::string::npos) {
      value = std::string_view(entry).substr(eq + 1);
      value = value.substr(0, value.find('='));
    }
    language = MapRunes(value, u_tolower) == "ru" ? "ru" : "en";
    break;
  }
  return language;
}

void LanguageStartUp() {
  const std::vector<std::string> entries = ProcessEnviron();
  Store(SelectLanguage(ProcessEnv(), entries));
}

std::string_view CurrentLanguage() {
  switch (Current().load(std::memory_order_acquire)) {
    case kEnglish: return "en";
    case kRussian: return "ru";
    default: return "";
  }
}

// Declared for tests only, in tests/support/config/language.h.
void SetCurrentLanguageForTesting(std::string_view language) { Store(language); }

std::string_view LocalizedText::Get() const { return CurrentLanguage() == "ru" ? ru : en; }

}  // namespace rv::config
