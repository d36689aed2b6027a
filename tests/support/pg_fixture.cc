/*
 * Gives tests a throwaway PostgreSQL database on the server named by REVIEWER_TEST_PG_URL, loads
 * the schema into it, and empties its tables before each test. PgFixtureDatabase holds one
 * PgOwnedDatabase in a function-local static, so the database is made on first use and dropped at
 * process exit. PgTest::SetUp skips when the variable is unset, then opens a pool on that database
 * and truncates every public table. Each script runs over a fresh libpq connection, which ConnPtr
 * closes.
 */
#include "support/pg_fixture.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "sql/postgres.h"

namespace rv::test_support {
namespace {

// PQfinish also frees a connection object whose connect failed, so ConnPtr must own every non-null
// PQconnectdb result.
struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;

// libpq messages end in a newline; stripping it lets them sit inside a longer error line. A null
// text gives "".
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// PQconnectdb returns null only when it cannot allocate; otherwise PQstatus tells whether the
// connect worked.
Result<ConnPtr> Connect(std::string_view url) {
  ConnPtr conn(PQconnectdb(std::string(url).c_str()));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    return Fail(Errorf("pg fixture: cannot connect: %s",
                       conn ? Trimmed(PQerrorMessage(conn.get())) : "out of memory"));
  }
  return conn;
}

Result<void> Run(PGconn* conn, std::string_view script) {
  PGresult* result = PQexec(conn, std::string(script).c_str());
  const ExecStatusType status = PQresultStatus(result);
  std::string message = Trimmed(PQresultErrorMessage(result));
  PQclear(result);
  // Results of later statements are dropped by PQexec; the status is that
  // of the last one, and a failure stops the script.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    return Fail(Errorf("pg fixture: %s", message));
  }
  return {};
}

// A libpq keyword text with the settings of `url` and another database.
Result<std::string> WithDatabase(std::string_view url, std::string_view dbname) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(url).c_str(), &message);
  if (!options) {
    std::string text = Trimmed(message);
    PQfreemem(message);
    return Fail(Errorf("pg fixture: REVIEWER_TEST_PG_URL: %s", text));
  }
  // Conninfo quoting: a quote or backslash gets a backslash before it, so pa'ss becomes 'pa\'ss'.
  auto quoted = [](std::string_view v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  };
  std::string text;
  for (const PQconninfoOption* o = options; o->keyword; ++o) {
    // Unset and empty settings are skipped, and dbname is dropped so that the one appended below
    // is the only one.
    if (!o->val || !*o->val || std::string_view(o->keyword) == "dbname") continue;
    text += Format("%s=%s ", o->keyword, quoted(o->val));
  }
  PQconninfoFree(options);
  return text + "dbname=" + quoted(dbname);
}

Result<std::string> ReadSchema() {
  std::ifstream in(RV_PG_SCHEMA_FILE);
  if (!in) return Fail(Errorf("pg fixture: cannot read %s", RV_PG_SCHEMA_FILE));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> PgServerUrl() {
  const char* url = std::getenv("REVIEWER_TEST_PG_URL");
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}

// Keeps host and port in two forms. host=db port=5433 gives keywords "host='db' port='5433' " and
// query "&host=db&port=5433". The user is kept apart.
Result<PgServerAddress> PgAddress() {
  const std::optional<std::string> url = PgServerUrl();
  if (!url) return Fail("pg fixture: REVIEWER_TEST_PG_URL is not set");
  PgServerAddress address;
  for (const auto& [keyword, value] : RV_TRY(sql::ConnectionSettings(*url))) {
    if (keyword == "host" || keyword == "port") {
      address.keywords += keyword + "='" + value + "' ";
      address.query += "&" + keyword + "=" + value;
    }
    if (keyword == "user") address.user = value;
  }
  return address;
}

PgOwnedDatabase::PgOwnedDatabase(std::string_view tag) : made_(Make(tag)) {}

Result<PgTestDatabase> PgOwnedDatabase::Make(std::string_view tag) {
  auto server = PgServerUrl();
  if (!server) return Fail("pg fixture: REVIEWER_TEST_PG_URL is not set");
  server_ = *server;
  std::random_device random;
  PgTestDatabase db;
  // For example, pid 4121 gives rv_test_4121_ followed by eight hex digits, then _tag if a tag is
  // given.
  db.name = Format("rv_test_%d_%08x", static_cast<int>(getpid()), random());
  if (!tag.empty()) db.name += Format("_%s", tag);
  db.url = RV_TRY(WithDatabase(server_, db.name));
  {
    ConnPtr conn = RV_TRY(Connect(server_));
    // template0 with UTF-8 and the C locale: the same database on any
    // server, whatever its defaults.
    RV_TRY(Run(conn.get(), Format("CREATE DATABASE %s TEMPLATE template0 ENCODING 'UTF8' "
                                  "LC_COLLATE 'C' LC_CTYPE 'C'",
                                  db.name)));
  }
  ConnPtr conn = RV_TRY(Connect(db.url));
  const std::string schema = RV_TRY(ReadSchema());
  RV_TRY(Run(conn.get(), schema));
  return db;
}

PgOwnedDatabase::~PgOwnedDatabase() {
  if (!made_) return;
  // WITH (FORCE) ends sessions still connected, such as pools a test left open. Errors are ignored
  // because a destructor has no way to report them.
  if (auto conn = Connect(server_)) {
    (void)Run(conn->get(), Format("DROP DATABASE IF EXISTS %s WITH (FORCE)", made_->name));
  }
}

Result<PgTestDatabase> PgFixtureDatabase() {
  // A function-local static is initialised once, on first call, even across threads. Every test in
  // the process shares this database, and it is dropped at exit.
  static PgOwnedDatabase database;
  return database.made();
}

Result<void> PgRunScript(std::string_view url, std::string_view script) {
  ConnPtr conn = RV_TRY(Connect(url));
  return Run(conn.get(), script);
}

void PgTest::SetUp() {
  if (!PgServerUrl()) GTEST_SKIP() << "REVIEWER_TEST_PG_URL is not set";
  auto database = PgFixtureDatabase();
  ASSERT_TRUE(database) << database.error().Message();
  database_ = *database;
  auto db = sql::OpenPostgres(ctx_, database_.url);
  ASSERT_TRUE(db) << db.error().Message();
  db_ = std::move(*db);
  // quote_ident makes each name valid inside TRUNCATE, even one that needs quotes.
  auto rows = db_->Query(
      ctx_, "SELECT quote_ident(tablename) FROM pg_tables WHERE schemaname = 'public'", {});
  ASSERT_TRUE(rows) << rows.error().Message();
  std::string tables;
  while (true) {
    auto more = (*rows)->Next();
    ASSERT_TRUE(more) << more.error().Message();
    if (!*more) break;
    if (!tables.empty()) tables += ", ";
    tables += *sql::ScanText(**rows, 0);
  }
  // TRUNCATE with an empty table list is a syntax error.
  if (tables.empty()) return;
  // RESTART IDENTITY resets the sequences, so generated ids start afresh in each test. CASCADE
  // also empties tables whose foreign keys point at these.
  auto truncated = db_->Exec(ctx_, "TRUNCATE " + tables + " RESTART IDENTITY CASCADE", {});
  ASSERT_TRUE(truncated) << truncated.error().Message();
}

void PgTest::Script(std::string_view script) {
  // ASSERT_TRUE returns only from Script, not from the test, so the test goes on after a failed
  // script.
  auto r = PgRunScript(database_.url, script);
  ASSERT_TRUE(r) << r.error().Message();
}

}  // namespace rv::test_support
