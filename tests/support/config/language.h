// The interface language set directly by a test, in place of the start-up
// step that reads it from the environment once per process.
#pragma once

#include <string_view>

namespace rv::config {

// Sets config::CurrentLanguage ("en", "ru", or "" as before start-up).
// Defined beside the language itself, in config/language.cc; declared only
// here so that no production code can reach it.
void SetCurrentLanguageForTesting(std::string_view language);

}  // namespace rv::config
