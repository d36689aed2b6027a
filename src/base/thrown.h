// What a call throws, as an error: the one place where an exception that
// reaches our code becomes an rv::Error, for the callers that must not let
// one pass (a rule walk, whose failure ends the run with what was done
// before it kept; the HTML renderer). A std::exception gives its what(), the
// logger's LogPanic its message, anything else "unknown failure".
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"

namespace rv {

namespace internal {
// The exception being handled, as an error; only called inside a catch
// handler.
Error CurrentExceptionError();
}  // namespace internal

// Runs call(): nothing when it returns, the error of what it throws when it
// throws. Whatever call did before the throw stays done.
template <typename Call>
std::optional<Error> ErrorThrownBy(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (...) {
    return internal::CurrentExceptionError();
  }
  return std::nullopt;
}

}  // namespace rv
