// The interface language of the process, English or Russian, fixed once at
// start-up from the locale and TROVIR_LANG.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/environment.h"

namespace rv::config {

// The language part of the locale: LC_ALL, or LANG when LC_ALL is empty,
// cut at the first "." and then (with "-" read as "_") at the first "_".
// Fails with "Could not detect Language" when both are empty.
Result<std::string> DetectLanguage(const EnvLookup& env);
// DetectLanguage over the process environment.
Result<std::string> DetectLanguage();

// The language the environment selects: "ru" when DetectLanguage gives
// exactly "ru", else "en"; then the first entry of `environ` ("NAME=value",
// in order) whose name is TROVIR_LANG in any case decides alone: "ru" when
// its value (up to a further "=") is "ru" in any case, else "en".
std::string SelectLanguage(const EnvLookup& env, std::span<const std::string> entries);

// The start-up step of the language: sets CurrentLanguage from the process
// environment. Call once, before any text pair is used and before other
// threads start.
void LanguageStartUp();

// "en" or "ru"; empty before LanguageStartUp (which selects the English texts).
std::string_view CurrentLanguage();

}  // namespace rv::config
