// What a call throws, as an error: the one place where an exception that
// reaches our code becomes an rv::Error, for the callers that must not let
// one pass (a rule walk, whose failure ends the run with what was done
// before it kept; the HTML renderer; the HTTP client and its callbacks,
// which libcurl calls from C). A std::exception gives its what(), the
// logger's LogPanic its message, anything else the caller's wording for a
// throw it cannot name ("unknown failure" unless told).
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace rv {

struct ThrownOptions {
  // The message of a thrown value that is neither a std::exception nor a
  // LogPanic.
  std::string_view unknown = "unknown failure";
};

namespace internal {
// The exception being handled, as an error; only called inside a catch
// handler.
Error CurrentExceptionError(const ThrownOptions& options);
}  // namespace internal

// Runs call(): nothing when it returns, the error of what it throws when it
// throws. Whatever call did before the throw stays done.
template <typename Call>
std::optional<Error> ErrorThrownBy(Call&& call, const ThrownOptions& options = {}) {
  try {
    std::forward<Call>(call)();
  } catch (...) {
    return internal::CurrentExceptionError(options);
  }
  return std::nullopt;
}

}  // namespace rv
