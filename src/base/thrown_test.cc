/*
 * Checks, case by case, which message ErrorThrownBy gives when a call returns, throws a standard
 * exception, throws a LogPanic directly or through a logger's Panic, or throws some other value.
 * It also checks that caller wording changes only the message of a value it cannot name.
 */
#include "base/thrown.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "base/logger.h"

namespace rv {
namespace {

TEST(ThrownTest, WhatEachKindOfThrowBecomes) {
  const struct {
    const char* name;
    std::function<void()> call;
    std::optional<std::string> want;  // absent: no error
    // Left out of most cases, so those run with the default "unknown failure" wording.
    ThrownOptions options;
  } cases[] = {
      {"returns", [] {}, std::nullopt},
      {"standard exception", [] { throw std::runtime_error("bad input"); }, "bad input"},
      {"logger panic", [] { throw LogPanic("panicked here"); }, "panicked here"},
      {"panic level", [] { NewLogger({}, {}).Panic("stopped"); }, "stopped"},
      {"any other value", [] { throw 42; }, "unknown failure"},
      // The caller's wording replaces only that of a throw it cannot name.
      {"any other value, worded", [] { throw 42; }, "unknown exception", {"unknown exception"}},
      {"standard exception, worded",
       [] { throw std::runtime_error("bad"); },
       "bad",
       {"unknown exception"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Error> got = ErrorThrownBy(c.call, c.options);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // The assertion above makes got and want agree on presence, so *c.want is only read when an
    // error is expected.
    if (got) {
      EXPECT_EQ(got->Message(), *c.want);
    }
  }
}

}  // namespace
}  // namespace rv
