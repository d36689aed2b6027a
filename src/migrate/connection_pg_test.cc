// The sessions the migrator opens, against a server whose defaults would
// end long runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/format.h"
#include "migrate/migrator.h"
#include "sql/postgres.h"
#include "support/pg_fixture.h"

namespace rv::migrate {
namespace {

using MigrationSessionPgTest = test_support::PgTest;

// A role whose sessions are limited to 1 s per statement and 1 s idle in a
// transaction, as some servers set for their users. A plain session of the
// client meets both limits; the migrator's, which runs a statement of
// minutes and keeps a transaction open while it writes its folder, meets
// neither.
TEST_F(MigrationSessionPgTest, ServerTimeLimitsDoNotEndTheMigratorsSessions) {
  const std::string role = database_.name + "_limited";
  Script(
      Format("DROP ROLE IF EXISTS %s; CREATE ROLE %s LOGIN; "
             "ALTER ROLE %s SET statement_timeout = '1s'; "
             "ALTER ROLE %s SET idle_in_transaction_session_timeout = '1s'",
             role, role, role, role));
  const std::string url = database_.url + " user=" + role;
  struct Case {
    std::string name;
    Connector open;
    bool limited;
  };
  const Case cases[] = {
      {"plain session",
       [](const Context& ctx, std::string_view u) { return sql::OpenPostgres(ctx, u); }, true},
      {"migrator session", OpenPostgres, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = c.open(ctx_, url);
    ASSERT_TRUE(db) << db.error().Message();

    auto slow = (*db)->Exec(ctx_, "SELECT pg_sleep(1.5)", {});
    EXPECT_EQ(slow.has_value(), !c.limited) << (slow ? "" : slow.error().Message());
    if (c.limited && !slow) {
      EXPECT_EQ(sql::SqlState(slow.error()), "57014");
    }

    auto tx = (*db)->Begin(ctx_, {});
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE((*tx)->Exec(ctx_, "SELECT 1", {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    auto after = (*tx)->Exec(ctx_, "SELECT 2", {});
    EXPECT_EQ(after.has_value(), !c.limited) << (after ? "" : after.error().Message());
    if (!c.limited) {
      EXPECT_TRUE((*tx)->Commit());
    }
  }
  Script(Format("DROP ROLE %s", role));
}

}  // namespace
}  // namespace rv::migrate
