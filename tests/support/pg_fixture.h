// The PostgreSQL fixture of the tests labelled `pg`. Each test process gets
// a fresh database on the server that REVIEWER_TEST_PG_URL names
// (scripts/test starts a throwaway one), made on first use, loaded once from
// the fixture schema (tests/support/pg_schema.sql) and dropped at exit.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "sql/executor.h"

namespace rv::test_support {

// The server's URL, or nothing when the variable is unset or empty.
std::optional<std::string> PgServerUrl();

// Where the server is, without a database: its host and port as libpq
// keywords ("host='…' port='…' ") and as URL query parameters
// ("&host=…&port=…"), and its user; for tests that build their own
// connection texts. Fails where PgServerUrl is unset or does not read.
struct PgServerAddress {
  std::string keywords;
  std::string query;
  std::string user;
};
Result<PgServerAddress> PgAddress();

struct PgTestDatabase {
  std::string name;  // a plain identifier, no quoting needed
  std::string url;   // a libpq keyword text naming the database
};

// The process's test database, made and loaded on the first call; a failure
// to do so is returned by every call.
Result<PgTestDatabase> PgFixtureDatabase();

// A database of its own on the server, made and loaded from the fixture
// schema as the process's is, and dropped (its sessions ended) when this
// ends: for tests of what tells one database from another. `tag`, a plain
// identifier, ends its name.
class PgOwnedDatabase {
 public:
  explicit PgOwnedDatabase(std::string_view tag = {});
  ~PgOwnedDatabase();
  PgOwnedDatabase(const PgOwnedDatabase&) = delete;
  PgOwnedDatabase& operator=(const PgOwnedDatabase&) = delete;
  const Result<PgTestDatabase>& made() const { return made_; }

 private:
  Result<PgTestDatabase> Make(std::string_view tag);

  std::string server_;
  Result<PgTestDatabase> made_;
};

// Runs SQL text without parameters (several statements allowed) on the
// database `url` names: test set-up such as functions, views or database
// settings.
Result<void> PgRunScript(std::string_view url, std::string_view script);

// Runs a script when the scope ends, failing the test on error: undoes a
// test's change to the fixture schema however the test ends, so that the
// later tests of the same process find the fixture schema.
class ScriptOnExit {
 public:
  ScriptOnExit(std::string url, std::string script)
      : url_(std::move(url)), script_(std::move(script)) {}
  ~ScriptOnExit() {
    auto r = PgRunScript(url_, script_);
    EXPECT_TRUE(r) << r.error().Message();
  }
  ScriptOnExit(const ScriptOnExit&) = delete;
  ScriptOnExit& operator=(const ScriptOnExit&) = delete;

 private:
  std::string url_, script_;
};

// A test on the fixture database. SetUp skips the test without the server
// variable, and empties every table of the database. A subclass that
// overrides SetUp calls this one first and returns when IsSkipped().
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;

  sql::Database& db() { return *db_; }
  // Runs a script on the test database, failing the test on error.
  void Script(std::string_view script);

  Context ctx_ = Context::Background();
  PgTestDatabase database_;
  std::unique_ptr<sql::Database> db_;
};

}  // namespace rv::test_support
