// The base of the record layer's PostgreSQL tests: the layer started afresh
// (registered and test-only tables prepared) and a recording executor over
// the fixture database.
#pragma once

#include <memory>

#include "server/db/record.h"
#include "server/db/startup.h"
#include "support/pg_fixture.h"
#include "support/recording_executor.h"
#include "support/test_tables.h"

namespace rv::test_support {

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

 private:
  std::unique_ptr<Recording> rec_;
};

}  // namespace rv::test_support
