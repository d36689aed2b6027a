/*
 * Compiles the name pattern once on first use and keeps it for the life of the process.
 */
#include "server/services/auth_rest.h"

namespace rv::services {

const re2::RE2& NameRule() {
  static const re2::RE2* rule = new re2::RE2("^[a-zA-Z0-9_\\-а-яА-Я]+$");
  return *rule;
}

void AuthRestStartUp() { (void)NameRule(); }

}  // namespace rv::services
