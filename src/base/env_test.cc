/*
 * Checks that both lookups tell set, empty and unset variables apart. The process test sets and
 * removes its own variables and shows that ProcessEnv reads each value at call time.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace rv {
namespace {

// [ENV] reads the real process environment.
TEST(ProcessEnvTest, SetEmptyAndUnset) {
  ::setenv("RV_BASE_TEST_SET", "v", 1);
  ::setenv("RV_BASE_TEST_EMPTY", "", 1);
  ::unsetenv("RV_BASE_TEST_UNSET");
  EnvLookup env = ProcessEnv();
  EXPECT_EQ(env("RV_BASE_TEST_SET"), "v");
  EXPECT_EQ(env("RV_BASE_TEST_EMPTY"), "");
  EXPECT_EQ(env("RV_BASE_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(GetEnv("RV_BASE_TEST_EMPTY"), "");
  // Each call reads the environment again.
  ::setenv("RV_BASE_TEST_UNSET", "now", 1);
  EXPECT_EQ(env("RV_BASE_TEST_UNSET"), "now");
  ::unsetenv("RV_BASE_TEST_SET");
  ::unsetenv("RV_BASE_TEST_EMPTY");
  ::unsetenv("RV_BASE_TEST_UNSET");
}

TEST(MapEnvTest, SetEmptyAndUnset) {
  std::map<std::string, std::string, std::less<>> vars = {{"SET", "v"}, {"EMPTY", ""}};
  EnvLookup env = MapEnv(vars);
  vars["SET"] = "changed";  // the table was copied
  EXPECT_EQ(env("SET"), "v");
  EXPECT_EQ(env("EMPTY"), "");
  EXPECT_EQ(env("UNSET"), std::nullopt);
  // The initializer-list overload builds the same kind of table.
  EXPECT_EQ(MapEnv({{"A", "1"}})("A"), "1");
}

}  // namespace
}  // namespace rv
