// Start-up state of the REST authorization module: the name rule.
#pragma once

#include <re2/re2.h>

namespace rv::services {

// "^[a-zA-Z0-9_\-а-яА-Я]+$": one or more Latin letters, digits, "_", "-" or
// Cyrillic letters from "а" to "я" and "А" to "Я" (so not "ё" or "Ё"),
// matched on code points.
const re2::RE2& NameRule();
// Compiles the rule; later calls do nothing.
void AuthRestStartUp();

}  // namespace rv::services
