#include "sql/postgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/time.h"
#include "support/pg_fixture.h"
#include "support/sql_rows.h"
#include "support/temp_folder.h"

namespace rv::sql {
namespace {

using test_support::Cells;
using test_support::PgServerUrl;
using test_support::PgTest;
using test_support::QueryAll;
using test_support::ReadAll;

// The single value of a one-row, one-column query, as text ("NULL" for NULL).
std::string One(Executor& db, std::string_view query, std::span<const Value> args = {}) {
  auto rows = QueryAll(db, query, args);
  if (!rows) return "error: " + rows.error().Message();
  if (rows->size() != 1 || (*rows)[0].size() != 1) return "not one value";
  return (*rows)[0][0].value_or("NULL");
}

Value Text(std::string s) { return Value{std::move(s)}; }

// The URL of a server folder that holds no server.
std::string NoServerUrl(std::string_view user_part) {
  return Format("postgresql://%s@/postgres?host=/nonexistent-rv-folder", user_part);
}

TEST(PostgresConnectTest, ErrorsNameTheStepAndNeverThePassword) {
  struct Case {
    std::string url;
    std::string prefix;
    std::string contains;           // part of libpq's message
    std::string absent = "secret";  // what the password leaves in it unmasked
  };
  const Case cases[] = {
      {"postgresql://[::1", "failed to parse connection config: ", "IPv6 host address"},
      {"host=localhost garbage", "failed to parse connection config: ",
       "missing \"=\" after a word of the connection text", "garbage"},
      {"postgresql://u:top%zzsecret@/db", "failed to parse connection config: ", "percent-encoded"},
      {"host=/x password='top secret' junk",
       "failed to parse connection config: ", "missing \"=\" after a word of the connection text"},
      {NoServerUrl("postgres"), "failed to connect: ", "No such file or directory"},
      {NoServerUrl("u:topsecret"), "failed to connect: ", "nonexistent-rv-folder"},
      {"postgresql://postgres@127.0.0.1:1/postgres?password=topsecret",
       "failed to connect: ", "Connection refused"},
      // libpq ends the user information at the first "@" and reads the
      // rest of the password as the host name, which is masked whole.
      {"postgresql://postgres:top@secret@127.0.0.1:1/postgres",
       "failed to connect: ", "could not translate host name \"xxxxx\" to address"},
      // ... and ends the authority at a "/": the password's head is a port.
      {"postgresql://postgres:top/secret@127.0.0.1:1/postgres", "failed to connect: ", "\"xxxxx\"",
       "top"},
      // A password found inside a word of the message leaves the word be.
      {"postgresql://postgres:rv@127.0.0.1:1/postgres",
       "failed to connect: ", "connection to server at \"127.0.0.1\", port 1 failed", "xxxxx"},
      {"host=127.0.0.1 port=1 password=rv",
       "failed to connect: ", "connection to server at \"127.0.0.1\", port 1 failed", "xxxxx"},
      // So does a password equal to a word of libpq's own text ...
      {"postgresql://postgres:server@127.0.0.1:1/postgres",
       "failed to connect: ", "connection to server at \"127.0.0.1\", port 1 failed", "xxxxx"},
      {"host=127.0.0.1 port=1 password=server", "failed to connect: ",
       "\n\tIs the server running on that host and accepting TCP/IP connections?", "xxxxx"},
      // ... while a value that libpq fills into its text is masked.
      {"postgresql://postgres:127.0.0.1@127.0.0.1:1/postgres",
       "failed to connect: ", "connection to server at \"xxxxx\", port 1 failed", "127.0.0.1"},
      {"host=127.0.0.1 port=1 password=1", "failed to connect: ", ", port xxxxx failed", "port 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto db = OpenPostgres(Context::Background(), c.url);
    ASSERT_FALSE(db);
    const std::string& m = db.error().Message();
    EXPECT_TRUE(m.starts_with(c.prefix)) << m;
    EXPECT_NE(m.find(c.contains), std::string::npos) << m;
    EXPECT_EQ(m.find(c.absent), std::string::npos) << m;
    EXPECT_FALSE(m.ends_with("\n")) << m;
    EXPECT_EQ(SqlState(db.error()), "");
  }
}

// A URL whose scheme or slashes are mistyped, or that starts with a blank,
// is not read as a URL: libpq reads it as keywords and its parse error
// quotes the first word whole. Every parse error keeps libpq's wording and
// leaves out what it quotes of the text, so no password shows whatever the
// text's shape and wherever the password stands in it.
TEST(PostgresConnectTest, MistypedUrlsKeepTheirPasswordOutOfTheParseError) {
  struct Case {
    std::string url;
    std::string reason;  // what is printed of libpq's message
  };
  const std::string missing = "missing \"=\" after a word of the connection text";
  const std::string invalid = "invalid connection option in the connection text";
  const Case cases[] = {
      {"postgres-x://rv:Secret@127.0.0.1:5432/db", missing},
      {"postgresq://rv:Secret@127.0.0.1:5432/db", missing},
      {"postgresql:/rv:Secret@127.0.0.1:5432/db", missing},
      {" postgresql://rv:Secret@127.0.0.1:5432/db", missing},
      {"\t\npostgres://rv:Secret@127.0.0.1:5432/db", missing},
      {"POSTGRESQL://rv:Secret@127.0.0.1:5432/db", missing},
      {"rv:Secret@127.0.0.1:5432/db", missing},
      // A password holding "@", a blank, "=" or a percent-encoded byte.
      {"postgres-x://rv:Se@cret@127.0.0.1/db", missing},
      {"postgres-x://rv:Sec ret@127.0.0.1/db", missing},
      {"postgres-x://rv:Se=cret@127.0.0.1/db", invalid},
      {"postgres-x://rv:Secret@127.0.0.1/db?sslmode=require", invalid},
      {"postgres-x://rv:Sec%72et@127.0.0.1/db", missing},
      // Three slashes: a URL without an authority, whose database name is
      // the rest, up to a "?" that may stand inside the password.
      {"postgresql:///rv:Se?cret@127.0.0.1/db",
       "missing key/value separator \"=\" in URI query parameter"},
      {"postgres-x://rv@127.0.0.1:5432/db", missing},
      // The mistyped text after a first word that reads well.
      {"host=h postgres-x://rv:Secret@h/db", missing},
      {"host=/x rv:Secret@h", missing},
      {"host=h rv:Secret@h=1", invalid},
      // Every other form of libpq's parse error, the password where it
      // quotes the text.
      {"host='Secret", "unterminated quoted string in connection info string"},
      {"postgresql://rv:Secret@[::1",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI"},
      {"postgresql://rv:Secret@[]/db", "IPv6 host address may not be empty in URI"},
      {"postgresql://rv:Se@[::1]cret@h/db",
       "unexpected character at position 25 in URI (expected \":\" or \"/\")"},
      {"postgresql://h/db?Secret", "missing key/value separator \"=\" in URI query parameter"},
      {"postgresql://h/db?Secret=b=c", "extra key/value separator \"=\" in URI query parameter"},
      {"postgresql://h/db?Secret=1", "invalid URI query parameter"},
      {"postgresql://h/db?password=%zzSecret", "invalid percent-encoded token"},
      {"postgresql://h/db?password=Se%00cret", "forbidden value %00 in percent-encoded value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto db = OpenPostgres(Context::Background(), c.url);
    ASSERT_FALSE(db);
    const std::string& m = db.error().Message();
    EXPECT_EQ(m, "failed to parse connection config: " + c.reason);
    // What a password of the table leaves unmasked: its head or its tail.
    for (std::string_view piece : {"Se", "ret"}) EXPECT_EQ(m.find(piece), std::string::npos) << m;
  }
}

// A URL without an authority names the database with the rest of its path:
// the server's refusal quotes that name, which the password in it masks
// whole.
TEST(PostgresConnectTest, ServerRefusalKeepsAPasswordInTheDatabaseNameOut) {
  if (!PgServerUrl()) GTEST_SKIP() << "REVIEWER_TEST_PG_URL is not set";
  auto server = ConnectionSettings(*PgServerUrl());
  ASSERT_TRUE(server) << server.error().Message();
  std::string query;
  for (const auto& [keyword, value] : *server) {
    if (keyword == "host" || keyword == "port" || keyword == "user") {
      query += (query.empty() ? "?" : "&") + keyword + "=" + value;
    }
  }
  auto db = OpenPostgres(Context::Background(), "postgresql:///rv:Secret@nowhere" + query);
  ASSERT_FALSE(db);
  const std::string& m = db.error().Message();
  EXPECT_TRUE(m.starts_with("failed to connect: ")) << m;
  EXPECT_NE(m.find("database \"xxxxx\" does not exist"), std::string::npos) << m;
  EXPECT_EQ(m.find("Secret"), std::string::npos) << m;
}

// The server's refusal names the user: a password equal to the user name is
// masked there, and the same word in libpq's own text stays.
TEST(PostgresConnectTest, ServerRefusalMasksAUserNameEqualToThePassword) {
  if (!PgServerUrl()) GTEST_SKIP() << "REVIEWER_TEST_PG_URL is not set";
  auto server = ConnectionSettings(*PgServerUrl());
  ASSERT_TRUE(server) << server.error().Message();
  std::string url = "user=server password=server dbname=postgres";
  for (const auto& [keyword, value] : *server) {
    if (keyword == "host" || keyword == "port") url += " " + keyword + "='" + value + "'";
  }
  auto db = OpenPostgres(Context::Background(), url);
  ASSERT_FALSE(db);
  const std::string& m = db.error().Message();
  EXPECT_TRUE(m.starts_with("failed to connect: connection to server ")) << m;
  EXPECT_NE(m.find("role \"xxxxx\" does not exist"), std::string::npos) << m;
  EXPECT_EQ(m.find("\"server\""), std::string::npos) << m;
}

// The connect_timeout values of a URL's settings.
std::vector<std::string> ConnectTimeouts(std::string_view url) {
  auto settings = ConnectionSettings(url);
  if (!settings) return {"error: " + settings.error().Message()};
  std::vector<std::string> found;
  for (const auto& [keyword, value] : *settings) {
    if (keyword == "connect_timeout") found.push_back(value);
  }
  return found;
}

// Sets an environment variable for the scope, restoring it at the end.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A host value that holds a password, one of its own or one that libpq
// takes from its environment, its password file or its service file, is
// masked whole where libpq quotes it, and the rest of the message stays.
TEST(PostgresConnectTest, PasswordsInsideValuesAndFromLibpqFilesAreMasked) {
  const test_support::TempFolder folder("rv-pg-mask");
  const std::string passfile = folder.Path("pgpass");
  const std::string servicefile = folder.Path("pg_service.conf");
  for (const auto& [path, text] : {std::pair{passfile, "*:*:*:*:S3cr3t\n"},
                                   std::pair{servicefile, "[rv]\npassword=S3cr3t\n"}}) {
    std::ofstream(path) << text;
    // libpq ignores a password file that others may read.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0) << std::strerror(errno);
  }
  struct Case {
    std::string name;
    std::string url;
    std::string socket;               // the socket folder libpq names, masked
    const char* password = nullptr;   // PGPASSWORD
    const char* pass_file = nullptr;  // PGPASSFILE
    const char* service = nullptr;    // PGSERVICE, read from the service file
  };
  const std::string folder_of_none = "/nonexistent-rv-folder/";
  const Case cases[] = {
      {"user information in a keyword text's host",
       "port=5432 host=" + folder_of_none + "rv:S3cr3t@h", "xxxxx"},
      {"a URL in a keyword text's host",
       "port=5432 host=" + folder_of_none + "postgresql://rv:S3cr3t@h/db", "xxxxx"},
      {"user information in a URL's host parameter",
       "postgresql:///postgres?port=5432&host=" + folder_of_none + "rv:S3cr3t@h", "xxxxx"},
      {"user information in a URL's encoded authority",
       "postgresql://%2Fnonexistent-rv-folder%2Frv%3AS3cr3t%40h:5432/postgres", "xxxxx"},
      {"a password nested in a quoted host",
       "port=5432 host='" + folder_of_none + "x password=S3cr3t'", "xxxxx"},
      {"the environment's password", "port=5432 host=" + folder_of_none + "S3cr3t", "xxxxx",
       "S3cr3t"},
      {"the password file's password", "port=5432 host=" + folder_of_none + "S3cr3t", "xxxxx",
       nullptr, passfile.c_str()},
      {"the service file's password", "port=5432 host=" + folder_of_none + "S3cr3t", "xxxxx",
       nullptr, nullptr, "rv"},
  };
  EnvOverride service_file("PGSERVICEFILE", servicefile.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride password("PGPASSWORD", c.password);
    EnvOverride pass_file("PGPASSFILE", c.pass_file ? c.pass_file : folder.Path("none").c_str());
    EnvOverride service("PGSERVICE", c.service);
    auto db = OpenPostgres(Context::Background(), c.url);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(),
              "failed to connect: connection to server on socket \"" + c.socket +
                  "/.s.PGSQL.5432\" failed: No such file or directory\n\tIs the server running "
                  "locally and accepting connections on that socket?");
  }
}

// The server's refusal quotes a database or user name whole: a name that
// holds a password, as user information, a URL or a nested "password=", is
// masked there whole, and the rest of the message stays as the server wrote
// it.
TEST(PostgresConnectTest, ServerRefusalMasksAPasswordInsideADatabaseOrUserName) {
  if (!PgServerUrl()) GTEST_SKIP() << "REVIEWER_TEST_PG_URL is not set";
  Result<test_support::PgServerAddress> address = test_support::PgAddress();
  ASSERT_TRUE(address) << address.error().Message();
  auto [keywords, query, user] = *address;
  keywords += "user=" + user + " ";
  // What the server writes before its refusal, taken from a name that holds
  // no password.
  auto control = OpenPostgres(Context::Background(), keywords + "dbname=rv_no_such_db");
  ASSERT_FALSE(control);
  const std::string& refusal = control.error().Message();
  const size_t fatal = refusal.find("FATAL:  ");
  ASSERT_NE(fatal, std::string::npos) << refusal;
  const std::string head = refusal.substr(0, fatal + std::strlen("FATAL:  "));
  struct Case {
    std::string name;
    std::string url;
    std::string want;                // the server's refusal, password masked
    const char* password = nullptr;  // PGPASSWORD
    const char* database = nullptr;  // PGDATABASE
  };
  const std::string url_head = "postgresql://" + user + "@";
  const Case cases[] = {
      {"a URL as a keyword text's database, the password in the environment",
       keywords + "dbname=postgresql://rv:S3cr3t@127.0.0.1/rvdb",
       "database \"xxxxx\" does not exist", "S3cr3t"},
      {"a URL as a keyword text's database", keywords + "dbname=postgresql://rv:S3cr3t@h/rvdb",
       "database \"xxxxx\" does not exist"},
      {"user information as a keyword text's database", keywords + "dbname=rv:S3cr3t@h",
       "database \"xxxxx\" does not exist"},
      {"user information as a keyword text's user", keywords + "user=rv:S3cr3t@h dbname=postgres",
       "role \"xxxxx\" does not exist"},
      {"a URL as a keyword text's user",
       keywords + "user=postgresql://rv:S3cr3t@h/db dbname=postgres",
       "role \"xxxxx\" does not exist"},
      {"a URL in a URL's path", url_head + "/postgresql://rv:S3cr3t@h/db?" + query.substr(1),
       "database \"xxxxx\" does not exist"},
      {"user information in a URL's path", url_head + "/rv:S3cr3t@h?" + query.substr(1),
       "database \"xxxxx\" does not exist"},
      {"user information in a URL's dbname parameter",
       url_head + "/postgres?dbname=rv:S3cr3t@h" + query, "database \"xxxxx\" does not exist"},
      {"user information in a URL's user parameter",
       "postgresql:///postgres?user=rv%3AS3cr3t%40h" + query, "role \"xxxxx\" does not exist"},
      {"a password nested in a quoted database", keywords + "dbname='rvdb password=S3cr3t'",
       "database \"xxxxx\" does not exist"},
      {"a quoted password nested in a quoted database",
       keywords + "dbname='rvdb password=\\'S3 cr3t\\''", "database \"xxxxx\" does not exist"},
      {"a password nested in a URL's dbname parameter",
       url_head + "/?dbname=rvdb%20password%3DS3cr3t" + query, "database \"xxxxx\" does not exist"},
      {"a password nested with a tab before its =", keywords + "dbname='rvdb password\t=S3cr3t'",
       "database \"xxxxx\" does not exist"},
      {"an escaped quote in a nested quoted password",
       keywords + "dbname='rvdb password=\\'S3\\\\\\'cr3t\\''",
       "database \"xxxxx\" does not exist"},
      {"user information after an = in a database", keywords + "dbname='host=h user=rv:S3cr3t@h'",
       "database \"xxxxx\" does not exist"},
      {"a URL as the environment's database", keywords, "database \"xxxxx\" does not exist",
       nullptr, "postgresql://rv:S3cr3t@h/db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride password("PGPASSWORD", c.password);
    EnvOverride database("PGDATABASE", c.database);
    auto db = OpenPostgres(Context::Background(), c.url);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), head + c.want);
  }
}

// Runs a program to its end, its output appended to `log`, with `env`
// ("NAME=value") set over the test's own environment; its exit status, or
// -1 where it could not run or did not exit.
int RunProgram(std::vector<std::string> args, const std::string& log,
               const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> own(env);
  std::vector<char*> envp;
  for (std::string& e : own) envp.push_back(e.data());
  // A variable of the caller's that `env` sets is left out, not put after
  // it: of two entries of one name a shell on the way keeps the last.
  auto set_here = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::ranges::any_of(own, [&](const std::string& e) { return e.starts_with(name); });
  };
  for (char** e = environ; *e; ++e) {
    if (!set_here(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const bool started =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A cluster of its own, whose server words its messages in a language
// chosen at each start: made by the server's programs in a test folder,
// listening only on a socket there, stopped when this ends. The locales of
// those languages are built into the folder by localedef from the
// system's locale sources (Debian's package locales), and the server finds
// them there through LOCPATH, so no locale need be installed. Run as root,
// the server runs as the user postgres (it refuses root), as scripts/with-pg
// runs it. The server runs in the locale of its messages whatever the
// caller's environment: without a UTF-8 character type it words its
// messages in ASCII (">>name<<" for "»name«"), and a caller's LANGUAGE
// would choose their language in place of lc_messages.
class OwnCluster {
 public:
  // `locales` as lc_messages names them: language and territory, ".UTF-8".
  OwnCluster(const std::string& programs, const std::vector<std::string>& locales)
      : programs_(programs),
        data_(folder_.Path("data")),
        log_(folder_.Path("log")),
        locales_(folder_.Path("locales")) {
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (!pw || chown(folder_.str().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        failure_ = "no user postgres to run the server as";
        return;
      }
      as_ = {"runuser", "-u", "postgres", "--"};
      user_ = "postgres";
    } else if (const passwd* pw = getpwuid(geteuid())) {
      user_ = pw->pw_name;
    }
    if (mkdir(locales_.c_str(), 0755) != 0) {
      failure_ = "cannot make " + locales_ + ": " + std::strerror(errno);
      return;
    }
    for (const std::string& locale : locales) {
      const std::string source = locale.substr(0, locale.find('.'));
      if (access(("/usr/share/i18n/locales/" + source).c_str(), R_OK) != 0) {
        failure_ = "no locale source " + source + " in /usr/share/i18n/locales (package locales)";
        return;
      }
      // localedef exits 1 where it warned and wrote the locale all the
      // same, 4 where it wrote none.
      const int built =
          RunProgram({"localedef", "-i", source, "-f", "UTF-8", locales_ + "/" + locale}, log_);
      if (built != 0 && built != 1) {
        failure_ = "localedef failed for " + locale + ": " + Log();
        return;
      }
    }
    if (!Run({"initdb", "-D", data_, "-A", "trust", "-U", user_, "-E", "UTF8", "--locale=C",
              "-N"})) {
      failure_ = "initdb failed: " + Log();
    }
  }
  ~OwnCluster() { Stop(); }
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  // Empty once the cluster is made, else why it is not.
  const std::string& failure() const { return failure_; }
  std::string host() const { return folder_.str(); }
  const std::string& user() const { return user_; }

  // Starts the server with its messages in `lc_messages`, stopping it first
  // where it runs: empty once it runs, else why it does not.
  std::string Start(const std::string& lc_messages) {
    Stop();
    started_ = Run({"pg_ctl", "-D", data_, "-l", folder_.Path("server.log"), "-w", "-o",
                    "-k '" + folder_.str() +
                        "' -p 5432 -c listen_addresses='' -c fsync=off -c "
                        "lc_messages='" +
                        lc_messages + "'",
                    "start"},
                   {"LC_ALL=" + lc_messages, "LANGUAGE="});
    if (started_) return "";
    return "the server did not start: " + Log() + Text(folder_.Path("server.log"));
  }

 private:
  void Stop() {
    if (started_) Run({"pg_ctl", "-D", data_, "-m", "immediate", "-w", "stop"});
    started_ = false;
  }
  // Runs one of the server's programs as the server's user, with `env`
  // ("NAME=value") set besides the folder's locales.
  bool Run(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    args[0] = programs_ + "/" + args[0];
    args.insert(args.begin(), as_.begin(), as_.end());
    env.push_back("LOCPATH=" + locales_);
    return RunProgram(std::move(args), log_, env) == 0;
  }
  std::string Log() const { return Text(log_); }
  static std::string Text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const test_support::TempFolder folder_{"rv-pg-cluster"};
  const std::string programs_, data_, log_, locales_;
  std::vector<std::string> as_;
  std::string user_, failure_;
  bool started_ = false;
};

// The server's programs, where they are: RV_PG_BIN, else Debian's place.
std::optional<std::string> ServerPrograms() {
  const char* bin = std::getenv("RV_PG_BIN");
  const std::string programs = bin && *bin ? bin : "/usr/lib/postgresql/15/bin";
  if (access((programs + "/initdb").c_str(), X_OK) != 0) return std::nullopt;
  return programs;
}

// A server whose messages are translated quotes a name between » and «
// (German), which are no letters: a password beside them is masked as
// beside an ASCII quote, in a cut name too.
TEST(PostgresConnectTest, TranslatedServerRefusalShowsNoPassword) {
  if (!PgServerUrl()) GTEST_SKIP() << "REVIEWER_TEST_PG_URL is not set";
  const std::optional<std::string> programs = ServerPrograms();
  if (!programs) GTEST_SKIP() << "no server programs (RV_PG_BIN) to make a cluster";
  OwnCluster cluster(*programs, {"de_DE.UTF-8"});
  ASSERT_EQ(cluster.failure(), "");
  ASSERT_EQ(cluster.Start("de_DE.UTF-8"), "");
  const std::string socket = "host='" + cluster.host() + "' port=5432 ";
  const std::string head = "failed to connect: connection to server on socket \"" + cluster.host() +
                           "/.s.PGSQL.5432\" failed: FATAL:  ";
  auto control = OpenPostgres(Context::Background(),
                              socket + "user=" + cluster.user() + " dbname=rv_no_such_db");
  ASSERT_FALSE(control);
  ASSERT_EQ(control.error().Message(),
            head + "Datenbank \u00BBrv_no_such_db\u00AB existiert nicht");
  struct Case {
    std::string name;
    std::string url;
    std::string want;                // the server's refusal, password masked
    const char* password = nullptr;  // PGPASSWORD
  };
  const std::string as_user = socket + "user=" + cluster.user() + " ";
  const std::string a45(45, 'a');
  const Case cases[] = {
      {"a password nested in the database", as_user + "dbname='reviews password=S3cr3t'",
       "Datenbank \u00BBxxxxx\u00AB existiert nicht"},
      {"a database named as the environment's password", as_user + "dbname=S3cr3t",
       "Datenbank \u00BBxxxxx\u00AB existiert nicht", "S3cr3t"},
      {"a user named as the password", socket + "user=S3cr3t password=S3cr3t dbname=postgres",
       "Rolle \u00BBxxxxx\u00AB existiert nicht"},
      {"a nested password the cut ends", as_user + "dbname='" + a45 + " password=Pa55word_long'",
       "Datenbank \u00BBxxxxx\u00AB existiert nicht"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride password("PGPASSWORD", c.password);
    auto db = OpenPostgres(Context::Background(), c.url);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), head + c.want);
  }
}

// A value the run sends that holds a password, in whatever spelling it was
// pasted or glued to other letters, or that holds the shape of a connection
// text, is masked whole wherever a message quotes it: the server's refusal
// in each language it words it in, and libpq's own. An honest name stays.
TEST(PostgresConnectTest, PastedCredentialsAreMaskedWholeInEveryServerLanguage) {
  if (!PgServerUrl()) GTEST_SKIP() << "REVIEWER_TEST_PG_URL is not set";
  const std::optional<std::string> programs = ServerPrograms();
  if (!programs) GTEST_SKIP() << "no server programs (RV_PG_BIN) to make a cluster";
  const test_support::TempFolder folder("rv-pg-pasted");
  // A service file that defines another service: a service of the cases is
  // then not found in it.
  const std::string service_file = folder.Path("pg_service.conf");
  std::ofstream(service_file) << "[other]\nhost=h\n";
  EnvOverride services("PGSERVICEFILE", service_file.c_str());
  EnvOverride no_sysconf("PGSYSCONFDIR", folder.str().c_str());
  enum class Refusal { kDatabase, kRole, kSetting, kService };
  struct Case {
    std::string name;
    std::string settings;  // after the server's host, port and user
    Refusal refusal;
    std::string shown;  // the name the refusal quotes
    std::vector<std::pair<const char*, const char*>> env = {};
  };
  const std::string a45(45, 'a');
  const Case cases[] = {
      {"another client's connection string",
       "dbname='Driver={PostgreSQL};Server=db;Uid=rv;Pwd=S3cr3t'", Refusal::kDatabase, "xxxxx"},
      {"PWD=", "dbname='PWD=S3cr3t'", Refusal::kDatabase, "xxxxx"},
      {"passwd=", "dbname='rv passwd=S3cr3t'", Refusal::kDatabase, "xxxxx"},
      {"pass=", "dbname='pass=S3cr3t;x'", Refusal::kDatabase, "xxxxx"},
      {"-p at a word's start", "dbname='-pS3cr3t'", Refusal::kDatabase, "xxxxx"},
      {"a JSON line", "dbname='{\"password\": \"S3cr3t\"}'", Refusal::kDatabase, "xxxxx"},
      {"a YAML line", "dbname='password: S3cr3t'", Refusal::kDatabase, "xxxxx"},
      {"another YAML key, as the user", "user='secret: S3cr3t' dbname=postgres", Refusal::kRole,
       "xxxxx"},
      {"the environment's password glued to other letters",
       "dbname=rvS3cr3tx",
       Refusal::kDatabase,
       "xxxxx",
       {{"PGPASSWORD", "S3cr3t"}}},
      {"the text's password glued to other letters", "password=S3cr3t dbname=rvS3cr3tx",
       Refusal::kDatabase, "xxxxx"},
      {"a long pasted line, cut by the server", "dbname='" + a45 + " Pwd=Pa55word_long_value'",
       Refusal::kDatabase, "xxxxx"},
      {"the environment's database",
       "",
       Refusal::kDatabase,
       "xxxxx",
       {{"PGDATABASE", "x Pwd=S3cr3t"}}},
      {"the environment's user",
       "dbname=postgres",
       Refusal::kRole,
       "xxxxx",
       {{"PGUSER", "rv:S3cr3t@h"}}},
      {"a service of the text", "service='x Pwd=S3cr3t'", Refusal::kService, "xxxxx"},
      {"the environment's service, a nested password",
       "",
       Refusal::kService,
       "xxxxx",
       {{"PGSERVICE", "x password=S3cr3t"}}},
      {"the environment's service, user information",
       "",
       Refusal::kService,
       "xxxxx",
       {{"PGSERVICE", "u:S3cr3t@h"}}},
      {"a setting of the server's options", "dbname=postgres options='-c DateStyle=Pwd=S3cr3t'",
       Refusal::kSetting, "xxxxx"},
      {"an honest database name",
       "dbname=reviews-prod",
       Refusal::kDatabase,
       "reviews-prod",
       {{"PGPASSWORD", "S3cr3t"}}},
      {"... and another", "dbname=postgres_test password=S3cr3t", Refusal::kDatabase,
       "postgres_test"},
      {"an honest login", "user=user@server dbname=postgres password=S3cr3t", Refusal::kRole,
       "user@server"},
  };
  // Runs the cases against the server at `socket` (keywords), as `user`,
  // whose messages are English or translated.
  auto run_cases = [&](const std::string& socket, const std::string& user, bool translated) {
    // The server's wording of its refusals, from names that hold nothing,
    // each "%s" where it quotes the name.
    auto refusal = [&](const std::string& settings, const std::string& name) -> std::string {
      auto control = OpenPostgres(Context::Background(), socket + settings);
      if (control) return "connected";
      std::string words = control.error().Message();
      for (size_t at = words.find(name); at != std::string::npos; at = words.find(name, at)) {
        words.replace(at, name.size(), "%s");
      }
      return words;
    };
    const std::map<Refusal, std::string> refusals = {
        {Refusal::kDatabase, refusal("user=" + user + " dbname=rv_no_such_db", "rv_no_such_db")},
        {Refusal::kRole, refusal("user=rv_no_such_role dbname=postgres", "rv_no_such_role")},
        {Refusal::kSetting,
         refusal("user=" + user + " dbname=postgres options='-c DateStyle=rv_no_such_style'",
                 "rv_no_such_style")},
        {Refusal::kService, "failed to connect: definition of service \"%s\" not found"},
    };
    for (const auto& [kind, words] : refusals)
      ASSERT_NE(words.find("%s"), std::string::npos) << words;
    const std::string& database = refusals.at(Refusal::kDatabase);
    ASSERT_EQ(database.find("does not exist") == std::string::npos, translated) << database;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::unique_ptr<EnvOverride>> env;
      for (const auto& [name, value] : c.env)
        env.push_back(std::make_unique<EnvOverride>(name, value));
      // The server's user unless the case names one.
      const bool named = c.settings.find("user=") != std::string::npos ||
                         std::ranges::any_of(c.env, [](const auto& e) {
                           return std::string_view(e.first) == "PGUSER";
                         });
      auto db = OpenPostgres(Context::Background(),
                             socket + (named ? "" : "user=" + user + " ") + c.settings);
      ASSERT_FALSE(db);
      std::string want = refusals.at(c.refusal);
      for (size_t at = want.find("%s"); at != std::string::npos; at = want.find("%s", at)) {
        want.replace(at, 2, c.shown);
      }
      EXPECT_EQ(db.error().Message(), want);
    }
  };
  {
    SCOPED_TRACE("the server of the test run, in English");
    Result<test_support::PgServerAddress> address = test_support::PgAddress();
    ASSERT_TRUE(address) << address.error().Message();
    run_cases(address->keywords, address->user, false);
  }
  const std::vector<std::string> languages = {"de_DE.UTF-8", "fr_FR.UTF-8"};
  OwnCluster cluster(*programs, languages);
  ASSERT_EQ(cluster.failure(), "");
  for (const std::string& language : languages) {
    SCOPED_TRACE(language);
    ASSERT_EQ(cluster.Start(language), "");
    run_cases("host='" + cluster.host() + "' port=5432 ", cluster.user(), true);
  }
}

TEST(PostgresConnectTest, ConnectTimeLimitIsThirtySecondsUnlessSet) {
  struct Case {
    std::string url;
    const char* env;  // PGCONNECT_TIMEOUT, or none
    std::string want;
  };
  const Case cases[] = {
      {"postgresql://u@db.example:5433/app", nullptr, "30"},
      {"postgresql://u@db.example/app?sslmode=disable&connect_timeout=5", nullptr, "5"},
      {"postgresql://u@db.example/app?connect_timeout=0", nullptr, "0"},
      {"host=db.example dbname=app", nullptr, "30"},
      {"host=db.example connect_timeout=12 dbname=app", nullptr, "12"},
      {"", nullptr, "30"},
      {"host=db.example", "7", "7"},
      {"postgresql://u@db.example/app?connect_timeout=5", "7", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.env ? std::string(" with PGCONNECT_TIMEOUT=") + c.env : ""));
    EnvOverride env("PGCONNECT_TIMEOUT", c.env);
    EXPECT_EQ(ConnectTimeouts(c.url), std::vector<std::string>{c.want});
  }
}

// A listening socket on 127.0.0.1 that never accepts: the kernel completes
// the handshake, and nothing ever answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PostgresConnectTest, SilentPeerEndsTheConnectAtTheTimeLimit) {
  SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  const std::string urls[] = {
      Format("postgresql://u:topsecret@127.0.0.1:%d/db?connect_timeout=1", peer.port()),
      Format("host=127.0.0.1 port=%d connect_timeout=1 password=topsecret", peer.port()),
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const auto start = std::chrono::steady_clock::now();
    auto db = OpenPostgres(Context::Background(), url);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(),
              Format("failed to connect: timeout expired connecting to host \"127.0.0.1\", port %d",
                     peer.port()));
    // The URL's limit (2 s at least, as libpq counts it), not the default.
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

TEST(PostgresConnectTest, CancelledContextEndsTheConnect) {
  const Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto db = OpenPostgres(ctx, NoServerUrl("postgres"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "failed to connect: context canceled");
}

TEST(SqlStateTest, FoundOnTheErrorItsCausesAndParts) {
  Error server("ERROR:  duplicate key value");
  server.WithCode("23505");
  EXPECT_EQ(SqlState(server), "23505");
  EXPECT_EQ(SqlState(Errorf("b: %w", Errorf("a: %w", server))), "23505");
  EXPECT_EQ(SqlState(Error::Join({Error("other"), Errorf("a: %w", server)})), "23505");
  EXPECT_EQ(SqlState(Error("no code")), "");
}

TEST(PostgresPoolTest, DroppedTransactionWithOpenRowsLeavesThemReadable) {
  if (!PgServerUrl()) GTEST_SKIP() << "REVIEWER_TEST_PG_URL is not set";
  auto db = OpenPostgres(Context::Background(), *PgServerUrl());
  ASSERT_TRUE(db) << db.error().Message();
  std::unique_ptr<Rows> rows;
  {
    auto tx = (*db)->Begin(Context::Background(), {});
    ASSERT_TRUE(tx);
    auto r = (*tx)->Query(Context::Background(), "SELECT g FROM generate_series(1, 3) g", {});
    ASSERT_TRUE(r);
    rows = std::move(*r);
  }
  auto all = ReadAll(*rows);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(One(**db, "SELECT 1"), "1");
}

class PostgresTest : public PgTest {};

TEST_F(PostgresTest, ValuesAreParameters) {
  const std::string texts[] = {
      "",
      "it's",
      "say \"hi\"",
      "back\\slash",
      "фёдор 日本 🙂",
      "$1",
      "line\nfeed\t.",
      "NULL",
      "'); DROP TABLE comments; --",
  };
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    const Value args[] = {Text(Format("id%d", static_cast<int>(i))), Text(texts[i]), Text(texts[i]),
                          Text("2024-03-01T00:00:00+05:30")};
    auto inserted = db().Exec(
        ctx_, "INSERT INTO comments (id, ref, comment, create_ts) VALUES ($1, $2, $3, $4)", args);
    ASSERT_TRUE(inserted) << inserted.error().Message();
    EXPECT_EQ(*inserted->RowsAffected(), 1);
    // The value reads back unchanged and compares equal as a parameter.
    const Value key[] = {Text(texts[i])};
    EXPECT_EQ(One(db(), "SELECT comment FROM comments WHERE ref = $1", key), texts[i]);
  }
  EXPECT_EQ(One(db(), "SELECT count(*) FROM comments"), std::to_string(std::size(texts)));

  // NULL is a null pointer; the other value kinds travel in their text form.
  const Value typed[] = {Value{}, Value{int64_t{-9007199254740993}}, Value{true},
                         Value{uint64_t{18446744073709551615u}}, Value{0.25}};
  auto rows = QueryAll(db(),
                       "SELECT $1::text IS NULL, $2::bigint, $3::boolean, $4::numeric, "
                       "$5::double precision",
                       typed);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ((*rows)[0], (Cells{"t", "-9007199254740993", "t", "18446744073709551615", "0.25"}));

  // A NUL byte cannot travel in a text parameter: refused, not cut short.
  const Value nul[] = {Text(std::string("a\0b", 3))};
  auto refused = db().Query(ctx_, "SELECT $1::text", nul);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "sql: parameter $1 holds a NUL byte");
}

TEST_F(PostgresTest, RowsNameTheirColumns) {
  auto rows = db().Query(ctx_, "select 1 as one, 'x' as \"Two words\", 3", {});
  ASSERT_TRUE(rows) << rows.error().Message();
  auto names = (*rows)->ColumnNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"one", "Two words", "?column?"}));
  while (*(*rows)->Next()) {
  }
  EXPECT_TRUE((*rows)->TryClose());

  auto none = QueryRow(db(), ctx_, "select 1 where false", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Kind(), ErrorKind::kNoRows);
}

TEST_F(PostgresTest, LargeResultsStreamRowByRow) {
  constexpr int kRows = 300000;
  auto rows = db().Query(ctx_,
                         "SELECT g, repeat('x', 100) /* rv-stream */ FROM generate_series(1, "
                         "$1::int) g",
                         std::vector<Value>{Value{int64_t{kRows}}});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_TRUE(*(*rows)->Next());
  EXPECT_EQ(*ScanInt64(**rows, 0), 1);
  EXPECT_EQ((*rows)->ColumnCount(), 2);
  // With the first row read, the server is still sending the rest: the
  // client has not waited for the whole result. (A second connection of the
  // pool looks.)
  EXPECT_EQ(One(db(),
                "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                "'%rv-stream */%' AND pid <> pg_backend_pid()"),
            "1");
  int64_t n = 1;
  while (true) {
    auto more = (*rows)->Next();
    ASSERT_TRUE(more) << more.error().Message();
    if (!*more) break;
    ASSERT_EQ(*ScanInt64(**rows, 0), ++n);
  }
  EXPECT_EQ(n, kRows);
  EXPECT_FALSE(*(*rows)->Next());
}

TEST_F(PostgresTest, FailureMidStreamIsAnErrorNotTheEnd) {
  Script(R"(
    CREATE OR REPLACE FUNCTION rv_fail_at(n int, at int) RETURNS int AS $$
    BEGIN
      IF n = at THEN RAISE EXCEPTION 'row % is broken', n USING ERRCODE = 'P0001'; END IF;
      RETURN n;
    END $$ LANGUAGE plpgsql;
    CREATE OR REPLACE FUNCTION rv_quit_at(n int, at int) RETURNS int AS $$
    BEGIN
      IF n = at THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF;
      RETURN n;
    END $$ LANGUAGE plpgsql;
    CREATE OR REPLACE VIEW rv_broken_view AS
      SELECT rv_fail_at(g, 20000) AS n FROM generate_series(1, 40000) g;
  )");
  struct Case {
    std::string query;
    std::string message;  // part of the error
    std::string sqlstate;
    bool exact;  // the rows before the failing one, and no more, are read
    bool lost;   // the error says the connection is gone
  };
  const Case cases[] = {
      {"SELECT rv_fail_at(g, 20000) FROM generate_series(1, 40000) g", "row 20000 is broken",
       "P0001", true, false},
      {"SELECT n FROM rv_broken_view", "row 20000 is broken", "P0001", true, false},
      // The backend ends at its next interrupt check, a few rows later.
      {"SELECT rv_quit_at(g, 20000) FROM generate_series(1, 40000) g", "terminating connection",
       "57P01", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    for (bool in_tx : {false, true}) {
      SCOPED_TRACE(in_tx ? "in a transaction" : "on the pool");
      std::unique_ptr<Transaction> tx;
      if (in_tx) tx = *db().Begin(ctx_, {});
      Executor& on = in_tx ? static_cast<Executor&>(*tx) : db();
      auto rows = on.Query(ctx_, c.query, {});
      ASSERT_TRUE(rows) << rows.error().Message();
      int read = 0;
      Result<bool> more;
      while ((more = (*rows)->Next()) && *more) ++read;
      ASSERT_FALSE(more) << "the rows ended without the error after " << read;
      if (c.exact) {
        EXPECT_EQ(read, 19999);
      } else {
        EXPECT_GE(read, 19999);
        EXPECT_LT(read, 40000);
      }
      EXPECT_NE(more.error().Message().find(c.message), std::string::npos)
          << more.error().Message();
      EXPECT_EQ(SqlState(more.error()), c.sqlstate);
      EXPECT_EQ(more.error().Is(ErrorKind::kConnectionLost), c.lost);
      EXPECT_FALSE(*(*rows)->Next());
      if (tx && c.lost) {
        // A statement sent on the dead connection fails as lost too.
        auto again = tx->Exec(ctx_, "SELECT 1", {});
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().Is(ErrorKind::kConnectionLost)) << again.error().Message();
      }
      if (tx && c.sqlstate == "P0001") {
        EXPECT_FALSE(tx->Commit());
      }
    }
    // The pool goes on, on a new connection where the old one died.
    EXPECT_EQ(One(db(), "SELECT 1"), "1");
  }
}

TEST_F(PostgresTest, RowsAffected) {
  Script(
      "INSERT INTO snapshots (id, container, name, create_ts, created_by) VALUES ('s1', "
      "gen_random_uuid(), '', now(), ''), ('s2', gen_random_uuid(), '', now(), '')");
  struct Case {
    std::string statement;
    std::optional<int64_t> affected;  // nothing: the count cannot be read
  };
  const Case cases[] = {
      {"INSERT INTO snapshots (id, container, name, create_ts, created_by) SELECT 's' || g, "
       "gen_random_uuid(), '', now(), '' FROM generate_series(3, 5) g",
       3},
      {"UPDATE snapshots SET container = gen_random_uuid() WHERE id = 'none'", 0},
      {"UPDATE snapshots SET container = gen_random_uuid()", 5},
      {"SELECT * FROM snapshots", 5},
      {"DELETE FROM snapshots WHERE id IN ('s1', 's2')", 2},
      {"CREATE TABLE rv_scratch (x int)", std::nullopt},
      {"SET search_path TO public", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    auto r = db().Exec(ctx_, c.statement, {});
    ASSERT_TRUE(r) << r.error().Message();
    if (c.affected) {
      ASSERT_TRUE(r->RowsAffected()) << r->RowsAffected().error().Message();
      EXPECT_EQ(*r->RowsAffected(), *c.affected);
    } else {
      ASSERT_FALSE(r->RowsAffected());
      EXPECT_TRUE(r->RowsAffected().error().Message().starts_with(
          "sql: no rows-affected count in the command status"))
          << r->RowsAffected().error().Message();
    }
  }
  Script("DROP TABLE rv_scratch");
}

TEST_F(PostgresTest, CommitRollbackAndTheAbortedCommit) {
  const std::string insert =
      "INSERT INTO snapshots (id, container, name, create_ts, created_by) VALUES ($1, "
      "gen_random_uuid(), '', now(), '')";
  {
    auto tx = db().Begin(ctx_, {});
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE((*tx)->Exec(ctx_, insert, std::vector<Value>{Text("kept")}));
    EXPECT_EQ(One(db(), "SELECT count(*) FROM snapshots"), "0");  // not yet visible
    ASSERT_TRUE((*tx)->Commit());
    auto again = (*tx)->Exec(ctx_, insert, std::vector<Value>{Text("late")});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(),
              "sql: transaction has already been committed or rolled back");
    EXPECT_FALSE((*tx)->Commit());
    EXPECT_FALSE((*tx)->Rollback());
  }
  {
    auto tx = db().Begin(ctx_, {});
    ASSERT_TRUE((*tx)->Exec(ctx_, insert, std::vector<Value>{Text("rolled back")}));
    ASSERT_TRUE((*tx)->Rollback());
  }
  {
    // Dropped without an end: rolled back.
    auto tx = db().Begin(ctx_, {});
    ASSERT_TRUE((*tx)->Exec(ctx_, insert, std::vector<Value>{Text("dropped")}));
  }
  {
    // After a failed statement the server answers COMMIT with a rollback.
    auto tx = db().Begin(ctx_, {});
    ASSERT_TRUE((*tx)->Exec(ctx_, insert, std::vector<Value>{Text("aborted")}));
    auto failed = (*tx)->Exec(ctx_, "SELECT * FROM no_such_table", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(SqlState(failed.error()), "42P01");
    auto later = (*tx)->Query(ctx_, "SELECT 1", {});
    ASSERT_FALSE(later);
    EXPECT_EQ(SqlState(later.error()), "25P02");  // in failed transaction
    auto commit = (*tx)->Commit();
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().Message(), "commit unexpectedly resulted in rollback");
  }
  auto ids = QueryAll(db(), "SELECT id FROM snapshots ORDER BY id");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<Cells>{{"kept"}}));
}

TEST_F(PostgresTest, ReadOnlyTransactionRefusesWrites) {
  auto tx = db().Begin(ctx_, {.read_only = true});
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_EQ(One(**tx, "SELECT count(*) FROM snapshots"), "0");
  auto write = (*tx)->Exec(ctx_,
                           "INSERT INTO snapshots (id, container, name, create_ts, created_by) "
                           "VALUES ('x', gen_random_uuid(), '', now(), '')",
                           {});
  ASSERT_FALSE(write);
  EXPECT_EQ(SqlState(write.error()), "25006");
  EXPECT_NE(write.error().Message().find("read-only transaction"), std::string::npos)
      << write.error().Message();
}

TEST_F(PostgresTest, RepeatableReadSeesOneState) {
  struct Case {
    Isolation isolation;
    std::string second_count;  // after another connection inserted a row
  };
  const Case cases[] = {
      {Isolation::kRepeatableRead, "0"},
      {Isolation::kSerializable, "0"},
      {Isolation::kDefault, "1"},
      {Isolation::kReadCommitted, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.isolation));
    Script("DELETE FROM snapshots");
    auto tx = db().Begin(ctx_, {.isolation = c.isolation, .read_only = true});
    ASSERT_TRUE(tx) << tx.error().Message();
    EXPECT_EQ(One(**tx, "SELECT count(*) FROM snapshots"), "0");
    ASSERT_TRUE(db().Exec(ctx_,
                          "INSERT INTO snapshots (id, container, name, create_ts, created_by) "
                          "VALUES ('new', gen_random_uuid(), '', now(), '')",
                          {}));
    EXPECT_EQ(One(**tx, "SELECT count(*) FROM snapshots"), c.second_count);
    ASSERT_TRUE((*tx)->Commit());
  }
}

TEST_F(PostgresTest, PoolLendsMoreConnectionsWhileOthersAreHeld) {
  Script(
      "INSERT INTO marker_occurrences (id, snapshot_id, invariant, marker_id) SELECT 'o' || g, "
      "'s', 'inv', '' FROM generate_series(1, "
      "3000) g");
  auto tx = db().Begin(ctx_, {});
  ASSERT_TRUE(tx) << tx.error().Message();
  // Rows stream on one connection of the pool while the transaction holds
  // another and writes for each row read; a third query runs beside both.
  auto rows = db().Query(ctx_, "SELECT id FROM marker_occurrences", {});
  ASSERT_TRUE(rows) << rows.error().Message();
  int n = 0;
  while (true) {
    auto more = (*rows)->Next();
    ASSERT_TRUE(more) << more.error().Message();
    if (!*more) break;
    const std::string id = *ScanText(**rows, 0);
    auto r = (*tx)->Exec(ctx_, "INSERT INTO comments (id, ref, create_ts) VALUES ($1, $1, now())",
                         std::vector<Value>{Text(id)});
    ASSERT_TRUE(r) << r.error().Message();
    ++n;
  }
  EXPECT_EQ(n, 3000);
  EXPECT_EQ(One(db(), "SELECT count(*) FROM comments"), "0");
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(One(db(), "SELECT count(*) FROM comments"), "3000");
  // Connections come back: the backends in use are the ones made so far.
  EXPECT_EQ(
      One(db(), "SELECT count(*) <= 3 FROM pg_stat_activity WHERE datname = current_database()"),
      "t");
}

TEST_F(PostgresTest, RowsClosedEarlyLeaveTheConnectionUsable) {
  const std::string query = "SELECT g FROM generate_series(1, 100000) g";
  {
    auto rows = db().Query(ctx_, query, {});
    ASSERT_TRUE(*(*rows)->Next());
    (*rows)->Close();
    EXPECT_FALSE(*(*rows)->Next());
  }
  EXPECT_EQ(One(db(), "SELECT 2"), "2");

  auto tx = db().Begin(ctx_, {});
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec(ctx_,
                          "INSERT INTO snapshots (id, container, name, create_ts, created_by) "
                          "VALUES ('a', gen_random_uuid(), '', now(), '')",
                          {}));
  auto rows = (*tx)->Query(ctx_, query, {});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_TRUE(*(*rows)->Next());
  // One statement at a time on the transaction's connection.
  auto busy = (*tx)->Exec(ctx_, "SELECT 1", {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "sql: the rows of an earlier query of the transaction are still open");
  (*rows)->Close();
  ASSERT_TRUE((*tx)->Exec(ctx_,
                          "INSERT INTO snapshots (id, container, name, create_ts, created_by) "
                          "VALUES ('b', gen_random_uuid(), '', now(), '')",
                          {}));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(One(db(), "SELECT string_agg(id, ',' ORDER BY id) FROM snapshots"), "a,b");
}

std::vector<Statement> CommentInserts(int n) {
  std::vector<Statement> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(
        {"INSERT INTO comments (id, ref, comment, create_ts) VALUES ($1, 'r', $2, "
         "now()) ON CONFLICT (id) DO NOTHING",
         {Text(Format("c%05d", i)), Text(std::string(200, 'a' + i % 26))}});
  }
  return out;
}

TEST_F(PostgresTest, BatchRunsPipelinedWithOneCallbackPerStatementInOrder) {
  constexpr int kStatements = 6000;
  std::vector<Statement> batch = CommentInserts(kStatements);
  // Repeated ids affect no row.
  batch.push_back(batch[10]);
  batch.push_back(batch[kStatements - 1]);
  batch.push_back(
      {"UPDATE comments SET comment = $1 WHERE id < $2", {Text("changed"), Text("c00100")}});
  auto tx = db().Begin(ctx_, {});
  ASSERT_TRUE(tx);
  std::vector<std::pair<size_t, int64_t>> seen;
  auto r = (*tx)->ExecBatch(ctx_, batch, [&](size_t i, int64_t affected) -> Result<void> {
    seen.emplace_back(i, affected);
    return {};
  });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(seen.size(), batch.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].first, i);
    const int64_t want = i < kStatements ? 1 : i == batch.size() - 1 ? 100 : 0;
    ASSERT_EQ(seen[i].second, want) << "statement " << i;
  }
  // The connection is out of pipeline mode: plain statements go on.
  EXPECT_EQ(One(**tx, "SELECT count(*) FROM comments"), std::to_string(kStatements));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(One(db(), "SELECT count(*) FROM comments WHERE comment = 'changed'"), "100");
  EXPECT_TRUE(
      (*db().Begin(ctx_, {}))->ExecBatch(ctx_, {}, [](size_t, int64_t) { return Result<void>{}; }));
}

TEST_F(PostgresTest, BatchStopsAtTheFirstFailure) {
  struct Case {
    std::string name;
    int statements;
    int failing_statement;  // -1: none
    int failing_callback;   // -1: none
    std::string message;    // part of the error
    std::string sqlstate;
  };
  const Case cases[] = {
      {"duplicate key early", 10, 5, -1, "duplicate key value", "23505"},
      {"duplicate key late in a long batch", 6000, 4500, -1, "duplicate key value", "23505"},
      {"callback failure", 6000, -1, 4200, "callback refused 4200", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script("TRUNCATE comments CASCADE");
    std::vector<Statement> batch = CommentInserts(c.statements);
    if (c.failing_statement >= 0) {
      // Without ON CONFLICT, a repeated id violates the key.
      batch[c.failing_statement] = {
          "INSERT INTO comments (id, ref, create_ts) VALUES ($1, 'r', now())", {Text("c00000")}};
    }
    auto tx = db().Begin(ctx_, {});
    ASSERT_TRUE(tx);
    std::vector<size_t> seen;
    auto r = (*tx)->ExecBatch(ctx_, batch, [&](size_t i, int64_t) -> Result<void> {
      seen.push_back(i);
      if (static_cast<int>(i) == c.failing_callback)
        return Fail(Errorf("callback refused %d", static_cast<int>(i)));
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
    EXPECT_EQ(SqlState(r.error()), c.sqlstate);
    const size_t last = c.failing_statement >= 0 ? c.failing_statement - 1 : c.failing_callback;
    ASSERT_EQ(seen.size(), last + 1);
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
    ASSERT_TRUE((*tx)->Rollback());
    EXPECT_EQ(One(db(), "SELECT count(*) FROM comments"), "0");
  }
}

TEST_F(PostgresTest, ServerErrorsKeepTheirSqlState) {
  Script(
      "INSERT INTO snapshots (id, container, name, create_ts, created_by) VALUES ('dup', "
      "gen_random_uuid(), '', now(), '')");
  struct Case {
    std::string statement;
    std::string sqlstate;
  };
  const Case cases[] = {
      {"SELEC 1", "42601"},
      {"SELECT * FROM no_such_table", "42P01"},
      {"INSERT INTO snapshots (id, container, name, create_ts, created_by) VALUES ('dup', "
       "gen_random_uuid(), '', now(), '')",
       "23505"},
      {"INSERT INTO snapshots (id, container, name, create_ts, created_by) VALUES ('x', 'not a "
       "uuid', '', now(), '')",
       "22P02"},
      {"SELECT 1/0", "22012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    auto exec = db().Exec(ctx_, c.statement, {});
    ASSERT_FALSE(exec);
    EXPECT_EQ(SqlState(exec.error()), c.sqlstate);
    EXPECT_TRUE(exec.error().Message().starts_with("ERROR:  ")) << exec.error().Message();
    EXPECT_FALSE(exec.error().Message().ends_with("\n"));
    // Wrapping keeps it.
    EXPECT_EQ(SqlState(Errorf("failed to run: %w", exec.error())), c.sqlstate);
    auto query = db().Query(ctx_, c.statement, {});
    ASSERT_FALSE(query);
    EXPECT_EQ(SqlState(query.error()), c.sqlstate);
  }
}

TEST_F(PostgresTest, TimestampsReadTheSameUnderAnyDatabaseDateStyle) {
  struct Case {
    std::string written;
    std::string read;  // RFC 3339 in UTC, trimmed fraction
  };
  const Case cases[] = {
      {"2024-03-01T00:00:00+05:30", "2024-02-29T18:30:00Z"},
      {"2024-03-01 10:20:30.123456+00", "2024-03-01T10:20:30.123456Z"},
      {"1999-12-31T23:59:59.5-08:00", "2000-01-01T07:59:59.5Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Value args[] = {Text(std::to_string(i)), Text(cases[i].written)};
    ASSERT_TRUE(
        db().Exec(ctx_, "INSERT INTO comments (id, ref, create_ts) VALUES ($1, '', $2)", args));
  }
  // The database's own settings differ from the session's; a new pool's
  // sessions set their own.
  Script(
      Format("ALTER DATABASE %s SET DateStyle = 'SQL, DMY'; ALTER DATABASE %s SET TimeZone = "
             "'Asia/Kolkata'",
             database_.name, database_.name));
  auto fresh = OpenPostgres(ctx_, database_.url);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  Script(Format("ALTER DATABASE %s RESET DateStyle; ALTER DATABASE %s RESET TimeZone",
                database_.name, database_.name));
  auto rows = (*fresh)->Query(
      ctx_, "SELECT create_ts, update_ts, create_ts::text FROM comments ORDER BY id::int", {});
  ASSERT_TRUE(rows) << rows.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    ASSERT_TRUE(*(*rows)->Next());
    auto t = ScanOptionalTime(**rows, 0);
    ASSERT_TRUE(t) << t.error().Message();
    ASSERT_TRUE(*t);
    EXPECT_EQ(*FormatRFC3339(**t, Fraction::kTrimmed), c.read);
    EXPECT_EQ(*ScanOptionalTime(**rows, 1), std::nullopt);
    EXPECT_TRUE(ScanText(**rows, 2)->ends_with("+00")) << *ScanText(**rows, 2);
  }
  // What the session form cannot hold is a scan error.
  for (std::string_view special :
       {"infinity", "0044-03-15 12:00:00+00 BC", "12345-01-01 00:00:00+00"}) {
    SCOPED_TRACE(special);
    auto r = (*fresh)->Query(ctx_, "SELECT $1::timestamptz",
                             std::vector<Value>{Text(std::string(special))});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(*(*r)->Next());
    EXPECT_FALSE(ScanOptionalTime(**r, 0));
  }
}

TEST_F(PostgresTest, TextArraysFromArrayAgg) {
  const std::vector<std::string> ids = {"a,b", "q\"x", "back\\slash", "NULL",  "",
                                        " sp", "{br}", "ф",           "null ", "x y"};
  for (const std::string& id : ids) {
    ASSERT_TRUE(db().Exec(ctx_, "INSERT INTO comments (id, ref, create_ts) VALUES ($1, 'r', now())",
                          std::vector<Value>{Text(id)}));
  }
  auto rows = db().Query(ctx_,
                         "SELECT array_agg(id ORDER BY id), array_agg(id) FILTER (WHERE false), "
                         "ARRAY['a', NULL]::text[] FROM comments",
                         {});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_TRUE(*(*rows)->Next());
  auto all = ScanTextArray(**rows, 0);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(**all, sorted);
  EXPECT_EQ(*ScanTextArray(**rows, 1), std::nullopt);
  EXPECT_FALSE(ScanTextArray(**rows, 2));  // a NULL element
}

TEST_F(PostgresTest, CancelledContextEndsARunningStatement) {
  const Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto r = db().Exec(ctx, "SELECT pg_sleep(60)", {});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  // The connection was kept and works.
  EXPECT_EQ(One(db(), "SELECT 3"), "3");
}

// The server process is ended while it waits to send more rows than the
// socket holds, so that it closes the connection without a last message:
// the rows sent before are read, then the loss is one error, libpq's own.
TEST_F(PostgresTest, ConnectionLostMidStreamIsOneError) {
  constexpr char kQuery[] =
      "SELECT g, repeat('x', 1000) AS filler, 'rv-lost-stream' FROM generate_series(1, 1000000) g";
  struct Case {
    std::string name;
    bool in_transaction;
  };
  const Case cases[] = {{"on the pool", false}, {"in a transaction", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Transaction> tx;
    if (c.in_transaction) {
      auto begun = db().Begin(ctx_, {});
      ASSERT_TRUE(begun) << begun.error().Message();
      tx = std::move(*begun);
    }
    Executor& on = tx ? static_cast<Executor&>(*tx) : db();
    auto rows = on.Query(ctx_, kQuery, {});
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_TRUE(*(*rows)->Next());
    const std::string pid_query =
        "SELECT pid FROM pg_stat_activity WHERE query LIKE '%rv-lost-' || 'stream%' AND pid <> "
        "pg_backend_pid()";
    std::string pid;
    for (int i = 0; i < 200; ++i) {
      pid = One(db(), pid_query + " AND wait_event = 'ClientWrite'");
      if (pid != "not one value") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(pid, "not one value");
    EXPECT_EQ(One(db(), "SELECT pg_terminate_backend($1::int)", {{Text(pid)}}), "t");
    for (int i = 0; i < 200 && One(db(), pid_query) != "not one value"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Result<bool> next = true;
    int64_t read = 1;
    while (next && *next) {
      next = (*rows)->Next();
      if (next && *next) ++read;
    }
    ASSERT_FALSE(next);
    EXPECT_LT(read, 1000000);
    const std::string& m = next.error().Message();
    EXPECT_TRUE(m.starts_with("server closed the connection unexpectedly")) << m;
    // libpq's continuation lines begin with a tab; no other line follows.
    for (size_t nl = m.find('\n'); nl != std::string::npos; nl = m.find('\n', nl + 1)) {
      EXPECT_EQ(m.substr(nl + 1, 1), "\t") << m;
    }
    EXPECT_FALSE(m.ends_with("\n")) << m;
  }
  EXPECT_EQ(One(db(), "SELECT 4"), "4");
}

}  // namespace
}  // namespace rv::sql
