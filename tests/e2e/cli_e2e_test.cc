// The binary's start-up, parser, hooks, exit statuses, language, login and
// logout, run as a child process against the fake history server.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include "e2e/run_binary.h"
#include "support/fake_server.h"
#include "support/raw_responder.h"

namespace rv::e2e {
namespace {

using test_support::BasicAuthorization;
using test_support::FakeServer;
using test_support::Fault;
using test_support::JsonEqualInOrder;
using test_support::NamedText;
using test_support::NoSecrets;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kSyntaxMark = "РЕЖИМ REPLICATE:";

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The message of the final error line, "2024/05/06 07:08:09 Failed with
// error:reviewer failed: <message>", when it is the last line of standard
// error; nullopt otherwise.
std::optional<std::string> FinalMessage(const std::string& err) {
  std::string message;
  if (!RE2::PartialMatch(
          err,
          R"((?:^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed with error:reviewer failed: ([^\n]*)\n$)",
          &message))
    return std::nullopt;
  return message;
}

class CliTest : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args, RunOptions options = {}) {
    return RunReviewer(args, dir_.Fresh(), options);
  }
  TestDir dir_;
};

TEST_F(CliTest, ParserOutcomesAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_has;
    const char* err_has;
    bool log_file;
  } cases[] = {
      {{"--version"}, 0, "reviewer version devel.", "", false},
      {{"--help"}, 0, "COMMANDS:", "", false},
      {{"--help", "syntax"}, 0, "Prints help information about rule syntax", "", false},
      {{"syntax"}, 0, "РЕЖИМ REPLICATE:", "", true},
      {{}, 0, "GLOBAL OPTIONS:", "", true},
      {{"help", "syntax"}, 0, "Prints help information about rule syntax", "", true},
      {{"h"}, 0, "COMMANDS:", "", true},
      {{"nosuch"}, 3, "", "No help topic for 'nosuch'", true},
      {{"syntax", "--bogus"}, 1, "Incorrect Usage: ", "Failed with error:reviewer failed: ", true},
      {{"--bogus", "syntax"}, 1, "Incorrect Usage: ", "Failed with error:reviewer failed: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_EQ(!r.log_path.empty(), c.log_file) << r.log_path;
  }
}

TEST_F(CliTest, SyntaxEndsWithOneLineFeed) {
  const RunResult r = Run({"syntax"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with(")\n")) << r.out.substr(r.out.size() - 20);
  EXPECT_TRUE(r.out.starts_with("Формат файла правил"));
}

// The final error line: local date and time, the message, outside the log.
TEST_F(CliTest, FinalErrorLine) {
  const RunResult r = Run({"syntax", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FinalMessage(r.err), "flag provided but not defined: -bogus") << r.err;
  ASSERT_FALSE(r.log_path.empty());
  EXPECT_NE(r.log.find("Log file location "), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Failed with error"), std::string::npos) << r.log;
}

// The help texts of `help` and `version` and the log-file notice follow the
// interface language: LC_ALL, else LANG, and TROVIR_LANG (name in any case)
// over both.
TEST_F(CliTest, InterfaceLanguage) {
  struct Case {
    const char* name;
    Env env;
    bool russian;
  } cases[] = {
      {"no locale", {}, false},
      {"LC_ALL Russian", {{"LC_ALL", "ru_RU.UTF-8"}}, true},
      {"LANG Russian", {{"LANG", "ru"}}, true},
      {"empty LC_ALL falls back to LANG", {{"LC_ALL", ""}, {"LANG", "ru_RU.UTF-8"}}, true},
      {"LC_ALL wins over LANG", {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}, false},
      {"hyphen separates the region", {{"LANG", "ru-RU"}}, true},
      {"language part compared with case", {{"LANG", "RU_ru"}}, false},
      {"LC_MESSAGES is not read", {{"LC_MESSAGES", "ru_RU.UTF-8"}}, false},
      {"TROVIR_LANG alone", {{"TROVIR_LANG", "ru"}}, true},
      {"name and value in any case", {{"trovir_Lang", "RU"}}, true},
      {"TROVIR_LANG other than ru forces English",
       {{"LC_ALL", "ru_RU.UTF-8"}, {"TROVIR_LANG", "de"}},
       false},
      {"TROVIR_LANG empty forces English", {{"LANG", "ru"}, {"TROVIR_LANG", ""}}, false},
      {"value ends at a further =", {{"TROVIR_LANG", "ru=x"}}, true},
      {"first entry in any case decides", {{"Trovir_Lang", "en"}, {"TROVIR_LANG", "ru"}}, false},
      {"first entry in any case decides (ru)",
       {{"trovir_lang", "ru"}, {"TROVIR_LANG", "en"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult help = Run({"--help"}, {.env = c.env});
    EXPECT_EQ(help.status, 0) << help.err;
    const bool ru_help = help.out.find("Показать справку") != std::string::npos;
    const bool ru_version = help.out.find("Вывести версию программы") != std::string::npos;
    EXPECT_EQ(ru_help, c.russian) << help.out;
    EXPECT_EQ(ru_version, c.russian) << help.out;
    EXPECT_EQ(help.out.find("Show help") == std::string::npos, c.russian) << help.out;
    EXPECT_EQ(help.out.find("Print version the program") == std::string::npos, c.russian);

    // After the hooks: the command's help and the log-file notice.
    const RunResult cmd = Run({"help", "syntax"}, {.env = c.env});
    EXPECT_EQ(cmd.status, 0) << cmd.err;
    EXPECT_EQ(cmd.out.find("Показать справку") != std::string::npos, c.russian) << cmd.out;
    const char* notice = c.russian ? "Путь к лог файлу " : "Log file location ";
    EXPECT_NE(cmd.log.find(notice + cmd.log_path), std::string::npos) << cmd.log;
    EXPECT_NE(cmd.err.find(notice), std::string::npos) << cmd.err;
  }
}

// Before the command line: the debugger wait, the TROVIR_GPRC_PORT copy and
// the configuration from the environment.
TEST_F(CliTest, StartUp) {
  constexpr const char* kPrompt = "You may attach debugger. Enter any symbol to continue....";
  constexpr const char* kVersion = "reviewer version ";
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> input;
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // standard output begins with this
    std::string err;         // standard error is exactly this ("*": not checked)
  } cases[] = {
      {"debugger prompt, end of input",
       {{"TROVIR_DEBUG", "true"}},
       std::nullopt,
       {"--version"},
       0,
       std::string(kPrompt) + kVersion,
       ""},
      {"debugger prompt, one byte",
       {{"TROVIR_DEBUG", "true"}},
       "x",
       {"--version"},
       0,
       std::string(kPrompt) + kVersion,
       ""},
      {"debugger prompt before the command",
       {{"TROVIR_DEBUG", "true"}},
       "xyz",
       {"syntax"},
       0,
       std::string(kPrompt) + "Формат файла правил",
       "*"},
      {"debugger prompt before the configuration",
       {{"TROVIR_DEBUG", "true"}, {"TROVIR_API_PORT", "70000"}},
       "x",
       {"--version"},
       1,
       std::string(kPrompt) +
           "Failed to parse env configuration env: parse error on field \"RestAPIPort\"",
       ""},
      {"TROVIR_DEBUG must be exactly true",
       {{"TROVIR_DEBUG", "TRUE"}},
       std::nullopt,
       {"--version"},
       0,
       kVersion,
       ""},
      {"TROVIR_DEBUG with a blank",
       {{"TROVIR_DEBUG", "true "}},
       std::nullopt,
       {"--version"},
       0,
       kVersion,
       ""},

      // The copy is seen by the configuration reader of the gRPC port.
      {"GPRC copied: malformed",
       {{"TROVIR_GPRC_PORT", "abc"}},
       std::nullopt,
       {"--version"},
       1,
       "Failed to parse env configuration env: parse error on field \"GRPCPort\" of type "
       "\"uint16\": ",
       ""},
      {"GPRC copied: empty",
       {{"TROVIR_GPRC_PORT", ""}},
       std::nullopt,
       {"--version"},
       0,
       kVersion,
       "Empty ENV variable TROVIR_GRPC_PORT\n"},
      {"GPRC copied over GRPC",
       {{"TROVIR_GRPC_PORT", "abc"}, {"TROVIR_GPRC_PORT", "3003"}},
       std::nullopt,
       {"--version"},
       0,
       kVersion,
       ""},
      {"GRPC itself",
       {{"TROVIR_GRPC_PORT", "abc"}},
       std::nullopt,
       {"--version"},
       1,
       "Failed to parse env configuration env: parse error on field \"GRPCPort\"",
       ""},

      // Blank values: the message on standard error, the default applies.
      {"blank port",
       {{"TROVIR_API_PORT", " \t\r\n"}},
       std::nullopt,
       {"--version"},
       0,
       kVersion,
       "Empty ENV variable TROVIR_API_PORT\n"},
      {"two blanks, in field order",
       {{"TROVIR_TOKEN_LIFETIME", ""}, {"DOCKER_MODE", " "}},
       std::nullopt,
       {"--version"},
       0,
       kVersion,
       "Empty ENV variable DOCKER_MODE\nEmpty ENV variable TROVIR_TOKEN_LIFETIME\n"},
      {"accepted boolean word",
       {{"DOCKER_MODE", "T"}},
       std::nullopt,
       {"--version"},
       0,
       kVersion,
       ""},

      // Malformed values: the first one on standard output, exit 1, no final line.
      {"port out of range",
       {{"TROVIR_API_PORT", "70000"}},
       std::nullopt,
       {"--version"},
       1,
       "Failed to parse env configuration env: parse error on field \"RestAPIPort\" of type "
       "\"uint16\": ",
       ""},
      {"boolean word",
       {{"DOCKER_MODE", "yes"}},
       std::nullopt,
       {"--version"},
       1,
       "Failed to parse env configuration env: parse error on field \"DockerMode\" of type "
       "\"bool\": ",
       ""},
      {"duration",
       {{"TROVIR_TOKEN_LIFETIME", "8"}},
       std::nullopt,
       {"--version"},
       1,
       "Failed to parse env configuration env: parse error on field \"TokenLifetime\"",
       ""},
      {"integer",
       {{"TROVIR_BATCH_INSERT_LIMIT", "many"}},
       std::nullopt,
       {"--version"},
       1,
       "Failed to parse env configuration env: parse error on field \"BatchInsertLimit\"",
       ""},
      {"only the first malformed field",
       {{"TROVIR_GRPC_PORT", "x"}, {"TROVIR_API_PORT", "70000"}, {"DOCKER_MODE", ""}},
       std::nullopt,
       {"syntax"},
       1,
       "Failed to parse env configuration env: parse error on field \"RestAPIPort\"",
       "Empty ENV variable DOCKER_MODE\n"},
      {"configuration string segment",
       {{"TROVIR_CFG_STR", "postgres://h/db;net:h:1"}},
       std::nullopt,
       {"--version"},
       1,
       "Failed to parse env configuration from TROVIR_CFG_STR invalid segment net:h:1\n",
       ""},
      {"configuration string store",
       {{"TROVIR_CFG_STR", "pg;store:rel/dir"}},
       std::nullopt,
       {"syntax"},
       1,
       "Failed to parse env configuration from TROVIR_CFG_STR expected absolute path for store: "
       "argument\n",
       ""},
      {"configuration string accepted",
       {{"TROVIR_CFG_STR", "pg;net:0.0.0.0;grpc:1"}},
       std::nullopt,
       {"--version"},
       0,
       kVersion,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Run(c.args, {.env = c.env, .stdin_bytes = c.input});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_starts)) << r.out.substr(0, 300);
    if (c.err != "*") {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out.find("Empty ENV variable"), std::string::npos);
    if (c.status != 0) {
      EXPECT_EQ(r.out.find(kVersion), std::string::npos);
      EXPECT_EQ(r.log_path, "") << "failed before the logger";
    }
  }

  // Without a cache folder the configuration cannot expand its paths.
  const RunResult r = Run({"--version"}, {.unset = {"HOME", "TROVIR_CACHE_DIR"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot get user cache dir "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // A log file that cannot be opened (a folder stands where it should be)
  // ends the run before the command, with the reason and no stack.
  const std::string run_dir = dir_.Fresh();
  const RunResult bad = RunReviewer({"--log-file", run_dir, "syntax"}, run_dir);
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("failed to open log file for append: "), std::string::npos) << bad.err;
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
}

// The login before the command and the logout after it.
TEST_F(CliTest, LoginAndLogout) {
  const int refused = rv::test_support::RefusedPort();
  const std::string kLogin = "POST /api/public/login";
  const std::string kLogout = "POST /api/logout";
  auto body = [](const char* type, const char* server, const char* login, const char* password) {
    return std::string(R"({"auth_type":")") + type + R"(","permission":0,"server":")" + server +
           R"(","login":")" + login + R"(","password":")" + password + R"("})";
  };
  const std::string issued = "issued-token-1";
  const std::string ann_basic = BasicAuthorization("ann", "pw-ann-1");
  const std::string ann_body = body("trovir", "", "ann", "pw-ann-1");
  const std::string bearer = "Bearer " + issued;
  // What standard output holds.
  enum Out { kSyntax, kNothing, kHelp, kUsage };
  struct Case {
    const char* name;
    std::vector<std::string> args;  // {url}, {https}, {refused} are replaced
    Env env;
    int status;
    std::vector<std::string> order;  // what the (plain) server saw
    std::string login_body;          // the login's JSON, keys in order
    std::string login_auth;          // the login's Authorization header
    std::string logout_auth;         // the logout's Authorization header; "" none
    Out out;
    // Exit 1: the final line's message; ending in a blank, only its start.
    std::string err_has;
    std::vector<std::string> log_has;  // each is in the log file
    std::function<void(FakeServer&)> setup = nullptr;
    std::vector<std::string> secrets = {};  // beyond the server's own
  };
  const Case cases[] = {
      {"user and password options",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       {},
       0,
       {kLogin, kLogout},
       ann_body,
       ann_basic,
       bearer,
       kSyntax,
       "",
       {}},
      {"default user admin",
       {"--host", "{url}", "--password", "pw-admin-2", "syntax"},
       {},
       0,
       {kLogin, kLogout},
       body("trovir", "", "admin", "pw-admin-2"),
       BasicAuthorization("admin", "pw-admin-2"),
       bearer,
       kSyntax,
       "",
       {}},
      {"host with a path, query and fragment",
       {"--host", "{url}/ui/?x=1#top", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       {},
       0,
       {kLogin, kLogout},
       ann_body,
       ann_basic,
       bearer,
       kSyntax,
       "",
       {}},
      {"TROVIR_AUTH_CREDS split at the first colon, trimmed, over the options",
       {"--host", "{url}", "--user", "admin", "--password", "pw-admin-2", "syntax"},
       {{"TROVIR_AUTH_CREDS", " \tbob : p:w x \n"}},
       0,
       {kLogin, kLogout},
       body("trovir", "", "bob", "p:w x"),
       BasicAuthorization("bob", "p:w x"),
       bearer,
       kSyntax,
       "",
       {}},
      {"TROVIR_AUTH_CREDS empty",
       {"--host", "{url}", "--password", "pw-admin-2", "syntax"},
       {{"TROVIR_AUTH_CREDS", ""}},
       1,
       {},
       "",
       "",
       "",
       kNothing,
       "cannot login to server invalid env value ",
       {}},
      {"TROVIR_AUTH_CREDS without a colon",
       {"--host", "{url}", "syntax"},
       {{"TROVIR_AUTH_CREDS", "bob-creds-no-colon"}},
       1,
       {},
       "",
       "",
       "",
       kNothing,
       "cannot login to server invalid env value ",
       {},
       nullptr,
       {"bob-creds-no-colon"}},
      {"LDAP by option",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "--ldap_server", "ldap-1",
        "syntax"},
       {},
       0,
       {kLogin, kLogout},
       body("ldap", "ldap-1", "ann", "pw-ann-1"),
       ann_basic,
       bearer,
       kSyntax,
       "",
       {"\tinfo\tUsing LDAP authentication with server: ldap-1\n"}},
      {"LDAP by TROVIR_LDAP_SERVER",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       {{"TROVIR_LDAP_SERVER", "ldap-1"}},
       0,
       {kLogin, kLogout},
       body("ldap", "ldap-1", "ann", "pw-ann-1"),
       ann_basic,
       bearer,
       kSyntax,
       "",
       {"\tinfo\tUsing LDAP authentication with server: ldap-1\n"}},
      {"LDAP option over TROVIR_LDAP_SERVER",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "--ldap_server", "ldap-1",
        "syntax"},
       {{"TROVIR_LDAP_SERVER", "ldap-2"}},
       0,
       {kLogin, kLogout},
       body("ldap", "ldap-1", "ann", "pw-ann-1"),
       ann_basic,
       bearer,
       kSyntax,
       "",
       {}},
      {"LDAP server the server refuses",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "--ldap_server", "ldap-2",
        "syntax"},
       {},
       1,
       {kLogin},
       body("ldap", "ldap-2", "ann", "pw-ann-1"),
       ann_basic,
       "",
       kNothing,
       "cannot login to server auth failed 401 Unauthorized",
       {}},
      {"token option: no login, logout with it",
       {"--host", "{url}", "--password", "pw-admin-2", "--token", "given-token-77", "syntax"},
       {},
       0,
       {kLogout},
       "",
       "",
       "Bearer given-token-77",
       kSyntax,
       "",
       {}},
      {"token from TROVIR_AUTH_TOKEN, before the credentials are read",
       {"--host", "{url}", "syntax"},
       {{"TROVIR_AUTH_TOKEN", "given-token-77"}, {"TROVIR_AUTH_CREDS", ""}},
       0,
       {kLogout},
       "",
       "",
       "Bearer given-token-77",
       kSyntax,
       "",
       {}},
      {"token option over TROVIR_AUTH_TOKEN",
       {"--host", "{url}", "--token", "given-token-77", "syntax"},
       {{"TROVIR_AUTH_TOKEN", "env-token-88"}},
       0,
       {kLogout},
       "",
       "",
       "Bearer given-token-77",
       kSyntax,
       "",
       {},
       nullptr,
       {"env-token-88"}},
      {"no host: neither login nor logout",
       {"--host=", "--token", "given-token-77", "syntax"},
       {},
       0,
       {},
       "",
       "",
       "",
       kSyntax,
       "",
       {}},
      {"version runs no hook",
       {"--host", "{url}", "--password", "pw-admin-2", "--version"},
       {},
       0,
       {},
       "",
       "",
       "",
       kNothing,
       "",
       {}},
      {"help option runs no hook",
       {"--host", "{url}", "--password", "pw-admin-2", "--help"},
       {},
       0,
       {},
       "",
       "",
       "",
       kHelp,
       "",
       {}},
      {"help command: login, help, logout",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "help", "syntax"},
       {},
       0,
       {kLogin, kLogout},
       ann_body,
       ann_basic,
       bearer,
       kHelp,
       "",
       {}},
      {"command help option after the login",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax", "--help"},
       {},
       0,
       {kLogin, kLogout},
       ann_body,
       ann_basic,
       bearer,
       kHelp,
       "",
       {}},
      {"no command: login, app help, logout",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1"},
       {},
       0,
       {kLogin, kLogout},
       ann_body,
       ann_basic,
       bearer,
       kHelp,
       "",
       {}},
      {"wrong password",
       {"--host", "{url}", "--user", "ann", "--password", "pw-wrong-3", "syntax"},
       {},
       1,
       {kLogin},
       body("trovir", "", "ann", "pw-wrong-3"),
       BasicAuthorization("ann", "pw-wrong-3"),
       "",
       kNothing,
       "cannot login to server auth failed 401 Unauthorized",
       {},
       nullptr,
       {"pw-wrong-3"}},
      {"login answered without a token: the logout carries none",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       {},
       0,
       {kLogin, kLogout},
       ann_body,
       ann_basic,
       "",
       kSyntax,
       "",
       {"\twarn\t", "\terror\tLogout failed with status 401 Unauthorized\n"},
       [](FakeServer& s) { s.LoginWithoutToken(); }},
      {"logout answered 500: the exit status stays",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       {},
       0,
       {kLogin, kLogout},
       ann_body,
       ann_basic,
       bearer,
       kSyntax,
       "",
       {"\terror\tLogout failed with status 500 Internal Server Error\n"},
       [](FakeServer& s) { s.Inject("POST", "/api/logout", {.status = 500, .body = "oops"}); }},
      {"logout connection closed: the exit status stays",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       {},
       0,
       {kLogin, kLogout},
       ann_body,
       ann_basic,
       bearer,
       kSyntax,
       "",
       {"\terror\tLogout failed "},
       [](FakeServer& s) { s.Inject("POST", "/api/logout", {.close_connection = true}); }},
      {"command error: the logout follows and the status stays",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax", "--bogus"},
       {},
       1,
       {kLogin, kLogout},
       ann_body,
       ann_basic,
       bearer,
       kUsage,
       "flag provided but not defined: -bogus",
       {"\terror\tLogout failed with status 500 Internal Server Error\n"},
       [](FakeServer& s) { s.Inject("POST", "/api/logout", {.status = 500}); }},
      {"unknown command: exit 3 without logout",
       {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "nosuch"},
       {},
       3,
       {kLogin},
       ann_body,
       ann_basic,
       "",
       kNothing,
       "",
       {}},
      {"log file option",
       {"--log-file", "own.log", "--host", "{url}", "--user", "ann", "--password", "pw-ann-1",
        "syntax"},
       {},
       0,
       {kLogin, kLogout},
       ann_body,
       ann_basic,
       bearer,
       kSyntax,
       "",
       {"\tinfo\tLog file location own.log\n"}},
      {"refused port",
       {"--host", "http://127.0.0.1:{refused}", "--password", "pw-admin-2", "syntax"},
       {},
       1,
       {},
       "",
       "",
       "",
       kNothing,
       "cannot login to server auth failed ",
       {}},
      {"bad URL with user information",
       {"--host", "http://ann:pw-in-url-4@[::1", "--password", "pw-admin-2", "syntax"},
       {},
       1,
       {},
       "",
       "",
       "",
       kNothing,
       "cannot login to server cannot parse URL ",
       {},
       nullptr,
       {"pw-in-url-4"}},
      {"bad URL with a token: parsed before the token is used",
       {"--host", "http://[::1", "--token", "given-token-77", "syntax"},
       {},
       1,
       {},
       "",
       "",
       "",
       kNothing,
       "cannot login to server cannot parse URL ",
       {}},
      {"HTTPS with a self-signed certificate",
       {"--host", "{https}", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       {},
       1,
       {},
       "",
       "",
       "",
       kNothing,
       "cannot login to server auth failed ",  // the certificate is refused, below
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    FakeServer tls(FakeServer::Scheme::kHttps);
    for (FakeServer* s : {&server, &tls}) {
      s->AddUser("ann", "pw-ann-1").AddUser("admin", "pw-admin-2").AddUser("bob", "p:w x");
      s->AcceptAuth("ldap", "ldap-1").AddToken("given-token-77").SetNextToken(issued);
    }
    if (c.setup) c.setup(server);
    server.Start();
    tls.Start();
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"{url}", server.Url()},
                              {"{https}", tls.Url()},
                              {"{refused}", std::to_string(refused)}}) {
        if (const size_t at = a.find(from); at != std::string::npos) a.replace(at, from.size(), to);
      }
    }
    const RunResult r = Run(args, {.env = c.env});

    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Lines(server.Order()), Lines(c.order));
    EXPECT_TRUE(tls.None()) << "no request passes the rejected handshake";
    const auto logins = server.Only("POST", "/api/public/login");
    if (!c.login_body.empty() && logins.size() == 1) {
      EXPECT_TRUE(JsonEqualInOrder(logins[0].body, c.login_body));
      EXPECT_EQ(logins[0].Header("Authorization"), c.login_auth);
      EXPECT_TRUE(logins[0].Header("Content-Type").starts_with("application/json"));
      EXPECT_EQ(Lower(logins[0].Header("Connection")), "close");
    }
    const auto logouts = server.Only("POST", "/api/logout");
    if (logouts.size() == 1) {
      EXPECT_EQ(logouts[0].Header("Authorization"), c.logout_auth);
      EXPECT_EQ(logouts[0].body, "");
    }
    switch (c.out) {
      case kSyntax:
        EXPECT_TRUE(r.out.starts_with("Формат файла правил")) << r.out.substr(0, 200);
        break;
      case kNothing:
        if (c.args.back() == "--version") {
          EXPECT_TRUE(r.out.starts_with("reviewer version ")) << r.out;
        } else {
          EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.out.find(kSyntaxMark), std::string::npos);
        break;
      case kHelp: EXPECT_TRUE(r.out.starts_with("NAME:\n")) << r.out.substr(0, 200); break;
      case kUsage:
        EXPECT_TRUE(r.out.starts_with("Incorrect Usage: ")) << r.out.substr(0, 200);
        break;
    }
    if (c.status == 1) {
      const std::optional<std::string> message = FinalMessage(r.err);
      ASSERT_TRUE(message) << r.err;
      if (c.err_has.ends_with(" ")) {
        EXPECT_TRUE(message->starts_with(c.err_has)) << *message;
      } else {
        EXPECT_EQ(*message, c.err_has);
      }
    } else {
      EXPECT_EQ(r.err.find("Failed with error"), std::string::npos) << r.err;
    }
    for (const std::string& part : c.log_has)
      EXPECT_NE(r.log.find(part), std::string::npos) << part << " not in\n" << r.log;
    if (c.name == std::string_view("log file option")) {
      EXPECT_TRUE(r.log_path.ends_with("/own.log")) << r.log_path;
    }
    if (c.args[1] == "{https}") {
      // Refused for its certificate, not for anything else on the way.
      EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
    }

    std::vector<std::string> secrets = server.Secrets();
    secrets.insert(secrets.end(), c.secrets.begin(), c.secrets.end());
    const NamedText texts[] = {{"stdout", r.out}, {"stderr", r.err}, {"log", r.log}};
    EXPECT_TRUE(NoSecrets(texts, secrets));
  }
}

// A token that cannot be an HTTP header value, whether given by --token, by
// TROVIR_AUTH_TOKEN or by the login reply, ends the run before any request
// carries it: no header of its making reaches the server, and the message
// does not show the token.
TEST_F(CliTest, TokenThatIsNoHeaderValueIsRefused) {
  const std::string kLogin = "POST /api/public/login";
  const std::string kGiven = "cannot login to server token is not a valid HTTP header value";
  const std::string kReply =
      "cannot login to server auth failed token in the login reply is not a valid HTTP header "
      "value";
  const std::vector<std::string> kCredentials = {"--user", "ann", "--password", "pw-ann-1"};
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --host {url}, before the command
    Env env;
    std::function<void(FakeServer&)> setup;
    std::vector<std::string> order;
    std::string message;
  } cases[] = {
      {"token option with CR LF",
       {"--token", "tok-head-1\r\nX-Injected: yes"},
       {},
       nullptr,
       {},
       kGiven},
      {"token option with a lone LF",
       {"--token", "tok-head-1\nX-Injected: yes"},
       {},
       nullptr,
       {},
       kGiven},
      {"token option with a tab", {"--token", "tok-head-1\tX"}, {}, nullptr, {}, kGiven},
      {"token option with DEL", {"--token", "tok-head-1\x7f"}, {}, nullptr, {}, kGiven},
      {"TROVIR_AUTH_TOKEN with CR LF",
       {},
       {{"TROVIR_AUTH_TOKEN", "tok-head-1\r\nX-Injected: yes"}},
       nullptr,
       {},
       kGiven},
      {"TROVIR_AUTH_TOKEN ending in a line feed",
       {},
       {{"TROVIR_AUTH_TOKEN", "tok-head-1\n"}},
       nullptr,
       {},
       kGiven},
      {"login reply token with CR LF",
       kCredentials,
       {},
       [](FakeServer& s) { s.SetNextToken("tok-head-1\r\nX-Injected: yes"); },
       {kLogin},
       kReply},
      {"login reply token with NUL",
       kCredentials,
       {},
       [](FakeServer& s) {
         s.Inject("POST", "/api/public/login",
                  {.body = R"({"token":"tok-head-1\u0000X-Injected: yes"})"});
       },
       {kLogin},
       kReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.AddUser("ann", "pw-ann-1").AddToken("tok-head-1");
    if (c.setup) c.setup(server);
    server.Start();
    std::vector<std::string> args = {"--host", server.Url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("syntax");
    const RunResult r = Run(args, {.env = c.env});

    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(FinalMessage(r.err), c.message) << r.err;
    EXPECT_EQ(r.out, "") << "the command does not run";
    EXPECT_EQ(Lines(server.Order()), Lines(c.order));
    for (const auto& seen : server.Requests()) {
      EXPECT_FALSE(seen.HasHeader("X-Injected")) << seen.Line();
      EXPECT_EQ(seen.Header("Authorization").find("tok-head-1"), std::string::npos) << seen.Line();
    }
    const NamedText texts[] = {{"stdout", r.out}, {"stderr", r.err}, {"log", r.log}};
    std::vector<std::string> secrets = server.Secrets();
    secrets.insert(secrets.end(), {"tok-head-1", "X-Injected"});
    EXPECT_TRUE(NoSecrets(texts, secrets));
  }
}

// With --debug the login's exchange is logged at the debug level, to the
// log file and standard error, with the secrets masked; the logout is not.
TEST_F(CliTest, DebugRecordsOfTheLogin) {
  FakeServer server;
  server.AddUser("ann", "pw-ann-1").SetNextToken("issued-token-1").Start();
  const RunResult r =
      Run({"--debug", "--host", server.Url(), "--user", "ann", "--password", "pw-ann-1", "syntax"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(server.Order()), Lines({"POST /api/public/login", "POST /api/logout"}));
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"log", r.log}, {"stderr", r.err}}) {
    SCOPED_TRACE(name);
    EXPECT_NE(text.find("\tDEBUG\t"), std::string::npos) << text;
    EXPECT_NE(text.find("POST /api/public/login HTTP/1.1"), std::string::npos) << text;
    EXPECT_NE(text.find("Authorization: "), std::string::npos) << text;
    EXPECT_NE(text.find("\"password\": "), std::string::npos) << text;
    EXPECT_NE(text.find("\"token\": "), std::string::npos) << text;
    EXPECT_EQ(text.find("/api/logout"), std::string::npos) << text;
  }
  const NamedText texts[] = {{"stdout", r.out}, {"stderr", r.err}, {"log", r.log}};
  EXPECT_TRUE(NoSecrets(texts, server.Secrets()));
}

}  // namespace
}  // namespace rv::e2e
