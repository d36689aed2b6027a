/*
 * Tests the process-wide driver registry. Every test calls StartUp first because the map outlives
 * each test. The test that replaces the sqlite3 opener calls StartUp again so that later tests see
 * the built-in driver.
 */
#include "sql/drivers.h"

#include <gtest/gtest.h>

namespace rv::sql {
namespace {

// Fails every time with its dsn in the message, so a test can tell that this opener ran rather
// than the built-in one.
Result<std::unique_ptr<Database>> Refusing(const Context&, std::string_view dsn) {
  return Fail("refusing " + std::string(dsn));
}

// The second StartUp replaces both entries instead of adding any, so exactly two names remain, in
// byte order.
TEST(SqlDriversTest, StartUpRegistersTheBuiltInDriversOnce) {
  StartUp();
  StartUp();
  EXPECT_EQ(DriverNames(), (std::vector<std::string>{"postgres", "sqlite3"}));
}

TEST(SqlDriversTest, EachNameOpensThroughItsDriver) {
  StartUp();
  auto lite = OpenDriver("sqlite3", Context::Background(), ":memory:");
  ASSERT_TRUE(lite) << lite.error().Message();
  ASSERT_TRUE((*lite)->Exec(Context::Background(), "CREATE TABLE t (x)", {}));
  auto row = QueryRow(**lite, Context::Background(), "SELECT count(*) FROM t", {});
  ASSERT_TRUE(row);
  EXPECT_EQ(*ScanInt64(**row, 0), 0);

  // The PostgreSQL client's own parse error: no server is needed to see it.
  auto pg = OpenDriver("postgres", Context::Background(), "host");
  ASSERT_FALSE(pg);
  EXPECT_TRUE(pg.error().Message().starts_with("failed to parse connection config: "))
      << pg.error().Message();

  // The folder does not exist, so opening fails, and the message comes from the sqlite3 driver.
  auto bad = OpenDriver("sqlite3", Context::Background(), "/nonexistent-rv-folder/x.db");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("sqlite3: failed to open "))
      << bad.error().Message();
}

TEST(SqlDriversTest, UnknownNamesFailWithTheRegisteredOnes) {
  StartUp();
  // Names match only byte for byte: a different letter case, an empty name and a trailing blank
  // all fail.
  for (std::string_view name : {"mysql", "", "SQLite3", "postgres "}) {
    SCOPED_TRACE(name);
    auto db = OpenDriver(name, Context::Background(), ":memory:");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(),
              "sql: unknown driver \"" + std::string(name) + "\" (registered: postgres, sqlite3)");
  }
}

TEST(SqlDriversTest, RegisteringANameAgainReplacesItsOpener) {
  StartUp();
  RegisterDriver("sqlite3", &Refusing);
  EXPECT_EQ(OpenDriver("sqlite3", Context::Background(), "x").error().Message(), "refusing x");
  EXPECT_EQ(DriverNames(), (std::vector<std::string>{"postgres", "sqlite3"}));
  // Registering the built-in opener again undoes the replacement, so ":memory:" opens once more.
  StartUp();
  EXPECT_TRUE(OpenDriver("sqlite3", Context::Background(), ":memory:"));
}

}  // namespace
}  // namespace rv::sql
