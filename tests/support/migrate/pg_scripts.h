// SQL set-up of the migration's tests against PostgreSQL that must be
// undone: a script run when a scope ends, a role that may not read the
// comments, and views that break a query's rows at one id.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "sql/postgres.h"
#include "support/pg_fixture.h"

namespace rv::migrate::testing {

using test_support::ScriptOnExit;

// A login role that may read what a save reads but the comments, so that a
// save's comment query fails and its commit reports the aborted
// transaction, and a pool of its sessions; the role is dropped when this
// ends.
class RoleWithoutComments {
 public:
  RoleWithoutComments(const Context& ctx, const std::string& url, std::string role)
      : role_(std::move(role)),
        created_(test_support::PgRunScript(
            url, Format("CREATE ROLE %s LOGIN; GRANT SELECT ON snapshots, marker_occurrences, "
                        "group_review TO %s",
                        role_, role_))),
        drop_(url, Format("DROP OWNED BY %s; DROP ROLE %s", role_, role_)),
        pool_(sql::OpenPostgres(ctx, url + " user=" + role_)) {
    EXPECT_TRUE(created_) << created_.error().Message();
    EXPECT_TRUE(pool_) << pool_.error().Message();
  }
  const std::string& Name() const { return role_; }
  sql::Database* Pool() { return pool_ ? pool_->get() : nullptr; }

 private:
  std::string role_;
  Result<void> created_;
  ScriptOnExit drop_;
  Result<std::unique_ptr<sql::Database>> pool_;
};

// Functions for views that break a query's rows at one id: with an error,
// or by ending their own server process.
inline constexpr char kBreakers[] = R"(
  CREATE OR REPLACE FUNCTION rv_fail_at(id text, at text) RETURNS text AS $$
  BEGIN
    IF id = at THEN RAISE EXCEPTION 'row % is broken', id; END IF;
    RETURN id;
  END $$ LANGUAGE plpgsql;
  CREATE OR REPLACE FUNCTION rv_quit_at(id text, at text) RETURNS text AS $$
  BEGIN
    IF id = at THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF;
    RETURN id;
  END $$ LANGUAGE plpgsql;
)";

// `table` becomes a view over its rows whose id column calls `breaker` at
// id `at`; the scope's end puts the table back.
inline std::string BreakTable(const std::string& table, const std::string& breaker,
                              const std::string& at) {
  const std::string columns = table == "comments"
                                  ? "origin_id, ref, comment, comment_format, create_ts, "
                                    "update_ts, created_by, cr_by_id"
                                  : "snapshot_id, invariant";
  return Format(
      "ALTER TABLE %s RENAME TO %s_data; CREATE VIEW %s AS SELECT %s(id, '%s') AS id, %s FROM "
      "%s_data",
      table, table, table, breaker, at, columns, table);
}
inline std::string MendTable(const std::string& table) {
  return Format("DROP VIEW IF EXISTS %s; ALTER TABLE IF EXISTS %s_data RENAME TO %s", table, table,
                table);
}

}  // namespace rv::migrate::testing
