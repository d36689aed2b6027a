// Helpers shared by the tests of the REST records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "formats/rest/json_fields.h"

namespace rv::formats::testing {

// The compact JSON text of a value; a failed write fails the test.
template <typename T>
std::string WriteText(const T& value) {
  Result<std::string> text = ToJsonText(value);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("<write failed>");
}

// A value read from JSON text; a failed read fails the test.
template <typename T>
T ReadText(std::string_view text) {
  Result<T> value = FromJsonText<T>(text);
  EXPECT_TRUE(value.has_value()) << value.error().Message() << "\nin: " << text;
  return value.value_or(T{});
}

}  // namespace rv::formats::testing
