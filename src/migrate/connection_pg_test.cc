// The sessions the migrator opens: against a server whose defaults would
// end long runs, and refused by the server, whose refusal shows no password.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "migrate/migrator.h"
#include "sql/postgres.h"
#include "support/pg_fixture.h"
#include "support/temp_folder.h"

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

// The server's refusal quotes the database or user name of the connection
// text, as far as it keeps it (63 bytes), in whichever form the text holds a
// password: a name that holds one, or the shape of a connection text or of
// pasted credentials, is masked whole, cut or not, however the run opens
// its connection; an honest name stays.
TEST(MigrationConnectPgTest, ServerRefusalOfANameShowsNoPasswordInSaveRestoreOrTheClient) {
  if (!test_support::PgServerUrl()) GTEST_SKIP() << "REVIEWER_TEST_PG_URL is not set";
  Result<test_support::PgServerAddress> address = test_support::PgAddress();
  ASSERT_TRUE(address) << address.error().Message();
  auto [keywords, query, user] = *address;
  // What the server writes before its refusal, taken from a name that holds
  // no password.
  auto control = sql::OpenPostgres(Context::Background(), keywords + "dbname=rv_no_such_db");
  ASSERT_FALSE(control);
  const std::string& refusal = control.error().Message();
  const size_t fatal = refusal.find("FATAL:  ");
  ASSERT_NE(fatal, std::string::npos) << refusal;
  const std::string head = refusal.substr(0, fatal + std::strlen("FATAL:  "));

  const std::string account = "svc_reviewer_migration_account_2026_prod1";
  const std::string pasted = "postgresql://" + account + ":S3cr3t-Pw@127.0.0.1/rvdb";
  // 40 characters, of which the cut keeps 33.
  const std::string forty = "Kq3vN8wZp2Lr6TyH4mXc9BsD5fGj7aUe1oIiPl0W";
  const std::string shorter = "postgresql://svc_reviewer_mig:" + forty + "@127.0.0.1/rvdb";
  const std::string a48 = std::string(48, 'a'), a45 = std::string(45, 'a');
  const std::string url_head = "postgresql://" + user + "@";
  struct Case {
    std::string name;
    std::string url;
    std::string want;  // the server's refusal, the name masked
  };
  const std::string database_refused = "database \"xxxxx\" does not exist";
  const std::string role_refused = "role \"xxxxx\" does not exist";
  const Case cases[] = {
      {"a pasted URL as the database, its password cut",
       keywords + "user=" + user + " dbname=" + pasted, database_refused},
      {"... in a URL's path", url_head + "/" + pasted + "?" + query.substr(1), database_refused},
      {"a pasted URL's 40-character password cut to 33",
       keywords + "user=" + user + " dbname=" + shorter, database_refused},
      {"... in a URL's path", url_head + "/" + shorter + "?" + query.substr(1), database_refused},
      {"user information up to the last @, past the cut",
       keywords + "user=rv:S3cr3t@127.0.0.1/" + a48 + "@x dbname=postgres", role_refused},
      {"... in a URL's user parameter",
       "postgresql:///postgres?user=rv%3AS3cr3t%40127.0.0.1%2F" + a48 + "%40x" + query,
       role_refused},
      {"a nested password cut",
       keywords + "user=" + user + " dbname='" + a45 + " password=Pa55word_long_value'",
       database_refused},
      {"... in a URL's dbname parameter",
       url_head + "/?dbname=" + a45 + "%20password%3DPa55word_long_value" + query,
       database_refused},
      {"a name of 63 bytes, whole",
       keywords + "user=" + user + " dbname='" + a45 + " password=Pa55word'", database_refused},
      {"a nested password of another client's form",
       keywords + "user=" + user + " dbname='Server=db;Database=x;Password=S3cr3tPW'",
       database_refused},
      {"... in a URL's path",
       url_head + "/Server=db;Database=x;Password=S3cr3tPW?" + query.substr(1), database_refused},
      {"a nested password with an &",
       keywords + "user=" + user + " dbname='x password=Qz7amp&Kvtail'", database_refused},
      {"libpq's words inside the server's quote",
       keywords + "user=" + user + " dbname='password=timeout expired'", database_refused},
      {"another client's connection string",
       keywords + "user=" + user + " dbname='Driver={PostgreSQL};Server=db;Uid=rv;Pwd=S3cr3t'",
       database_refused},
      {"... in a URL's path",
       url_head + "/Driver=%7BPostgreSQL%7D;Server=db;Uid=rv;Pwd=S3cr3t?" + query.substr(1),
       database_refused},
      {"a command line's -p", keywords + "user=" + user + " dbname='-pS3cr3t'", database_refused},
      {"a JSON line", keywords + "user=" + user + " dbname='{\"password\": \"S3cr3t\"}'",
       database_refused},
      {"a YAML line as the user", keywords + "user='secret: S3cr3t' dbname=postgres", role_refused},
      {"the text's password glued to other letters",
       keywords + "user=" + user + " password=S3cr3t dbname=rvS3cr3tx", database_refused},
      {"an honest name", keywords + "user=" + user + " password=S3cr3t dbname=reviews-prod",
       "database \"reviews-prod\" does not exist"},
  };
  const test_support::TempFolder folder("rv-connect");
  struct Opener {
    std::string name;
    std::function<Result<void>(const std::string& url)> open;
  };
  const Context ctx = Context::Background();
  const Opener openers[] = {
      {"the client",
       [&](const std::string& url) -> Result<void> {
         RV_TRY(sql::OpenPostgres(ctx, url));
         return {};
       }},
      {"save",
       [&](const std::string& url) {
         return NewMigrator(ctx, {WithPG(url), WithConnector(OpenPostgres), WithEnv(MapEnv({}))})
             .Save(ctx, folder.Path("saved"));
       }},
      {"restore",
       [&](const std::string& url) {
         return NewMigrator(ctx, {WithPG(url), WithConnector(OpenPostgres), WithEnv(MapEnv({}))})
             .RestoreMissing(ctx, folder.str());
       }},
  };
  for (const Opener& opener : openers) {
    SCOPED_TRACE(opener.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Result<void> opened = opener.open(c.url);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().Message(), head + c.want);
    }
  }
}

}  // namespace
}  // namespace rv::migrate
