// The base of the record layer's PostgreSQL tests: the layer started afresh
// (registered and test-only tables prepared) and a recording executor over
// the fixture database.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "server/db/record.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/pg_fixture.h"
#include "support/recording_executor.h"
#include "support/test_tables.h"

namespace rv::test_support {

// A time from its RFC 3339 text, which the test knows to be valid.
inline Time At(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }

class DbPgTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    db::StartUp();
    for (const db::TableDesc* t : db::test_tables::TestTables()) db::PrepareTable(*t);
    rec_ = std::make_unique<Recording>(db());
  }
  // Runs on the fixture database and records every statement.
  Recording& ex() { return *rec_; }
  const Recording::Call& Last() { return ex().calls.back(); }

  // A user with every required column filled, stored in the fixture.
  std::shared_ptr<db::User> StoredUser(std::string id) {
    auto u = std::make_shared<db::User>();
    u->ID = std::move(id);
    u->Login = "login-" + u->ID;
    u->Password = "secret";
    u->CreateTS = At("2024-03-01T10:20:30Z");
    EXPECT_TRUE(u->Insert(ctx_, db(), db::ColumnChoice::Infer()));
    return u;
  }

 private:
  std::unique_ptr<Recording> rec_;
};

}  // namespace rv::test_support
