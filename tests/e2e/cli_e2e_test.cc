// The binary's start-up, parser, hooks, exit statuses, language, login and
// logout, run as a child process against the fake history server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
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
namespace fs = std::filesystem;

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

// The arguments with "{out}" standing for the folder `out`.
std::vector<std::string> WithOut(std::vector<std::string> args, const std::string& out) {
  for (std::string& a : args)
    if (const size_t at = a.find("{out}"); at != std::string::npos) a.replace(at, 5, out);
  return args;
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
      {.args = {"--version"},
       .status = 0,
       .out_has = "reviewer version devel.",
       .err_has = "",
       .log_file = false},
      {.args = {"--help"}, .status = 0, .out_has = "COMMANDS:", .err_has = "", .log_file = false},
      {.args = {"--help", "syntax"},
       .status = 0,
       .out_has = "Prints help information about rule syntax",
       .err_has = "",
       .log_file = false},
      {.args = {"syntax"},
       .status = 0,
       .out_has = "РЕЖИМ REPLICATE:",
       .err_has = "",
       .log_file = true},
      {.status = 0, .out_has = "GLOBAL OPTIONS:", .err_has = "", .log_file = true},
      {.args = {"help", "syntax"},
       .status = 0,
       .out_has = "Prints help information about rule syntax",
       .err_has = "",
       .log_file = true},
      {.args = {"h"}, .status = 0, .out_has = "COMMANDS:", .err_has = "", .log_file = true},
      {.args = {"nosuch"},
       .status = 3,
       .out_has = "",
       .err_has = "No help topic for 'nosuch'",
       .log_file = true},
      {.args = {"syntax", "--bogus"},
       .status = 1,
       .out_has = "Incorrect Usage: ",
       .err_has = "Failed with error:reviewer failed: ",
       .log_file = true},
      {.args = {"--bogus", "syntax"},
       .status = 1,
       .out_has = "Incorrect Usage: ",
       .err_has = "Failed with error:reviewer failed: ",
       .log_file = false},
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

// A review file whose modify result is megabytes long, so that a signal sent
// at the result's first write reaches the run long before its last.
std::string ManyReviews(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    text += "{\"invariant\":\"inv-" + id +
            "\",\"review_data\":{\"status\":\"Undecided\"},\"comments\":[{\"text\":\"" +
            std::string(200, 'c') + "\"}],\"locations\":[{\"warnClass\":\"LEAK\",\"file\":\"f" +
            id + ".c\"}],\"id\":\"" + id + "\"}\n";
  }
  return text;
}

// A signal that the process starting the run ignores (nohup, a script's
// background job, `trap '' TERM`) or blocks protects the run from it: sent
// while the run writes its result, it changes nothing. Whenever it arrives,
// the one sound outcome is the complete result with status 0; a run that
// took the signal would end with 128 + signal and keep the earlier file.
TEST_F(CliTest, ASignalIgnoredOrBlockedAtStartLeavesTheRunToComplete) {
  const std::string input = dir_.Write("in.json", ManyReviews(20000));
  const std::string rule = dir_.Write(
      "rule.txt", "set_status_if(match_source_re(warnclass, \"LEAK\"), status(Confirmed))");
  auto args = [&](const std::string& out) {
    return std::vector<std::string>{"modify", "--file", input, "--rule", rule, out + "/r.json"};
  };
  const std::string plain = dir_.Fresh();
  const RunResult first = Run(args(plain));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string complete = ReadFile(plain + "/r.json");
  ASSERT_GT(complete.size(), size_t{4} << 20);

  struct Row {
    const char* name;
    std::vector<int> ignored;
    std::vector<int> blocked;
    int sent;
  } rows[] = {
      {"SIGHUP ignored, as under nohup", {SIGHUP}, {}, SIGHUP},
      {"SIGINT ignored, as in a script's background job", {SIGINT, SIGQUIT}, {}, SIGINT},
      {"SIGQUIT ignored, as in a script's background job", {SIGINT, SIGQUIT}, {}, SIGQUIT},
      {"SIGTERM ignored, as after trap '' TERM", {SIGTERM}, {}, SIGTERM},
      {"SIGTERM blocked in the inherited mask", {}, {SIGTERM}, SIGTERM},
      {"SIGPIPE ignored, as a caller that ignores it leaves it", {SIGPIPE}, {}, SIGPIPE},
      {"SIGPIPE blocked in the inherited mask", {}, {SIGPIPE}, SIGPIPE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = dir_.Fresh();
    RunOptions options;
    options.ignored_signals = row.ignored;
    options.blocked_signals = row.blocked;
    options.interrupt = RunOptions::Interrupt{out, ".r.json.", row.sent};
    const RunResult r = Run(args(out), options);
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(out + "/r.json") == complete) << "the complete result";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out))
      names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"r.json"});
  }
}

// An option after the arguments would be lost without a word (no --out
// file, no journal): it is refused before anything runs or is written,
// named without its value. Other arguments past those a command takes are
// warned of by their positions, never by their text.
TEST_F(CliTest, AnOptionAfterTheArgumentsIsRefusedAndOtherExtrasAreWarnedOf) {
  const std::string input = dir_.Write("in.json", ManyReviews(2));
  const std::string rule = dir_.Write(
      "rule.txt", "set_status_if(match_source_re(warnclass, \"LEAK\"), status(Confirmed))");
  const std::string secret = "S3cr3t";
  const std::string url = "postgresql://rv:" + secret + "@127.0.0.1/rvdb";
  struct Row {
    const char* name;
    std::vector<std::string> args;  // "{out}" stands for a fresh folder
    int status;
    std::string out_starts;
    std::optional<std::string> final_message;
    std::string warning;               // the warning line of standard error
    std::vector<std::string> absent;   // files in {out} that must not exist
    std::vector<std::string> written;  // files in {out} that must
  } rows[] = {
      {"--out after the download's arguments",
       {"get-file-by-id", "p", "b", "bo", "src/x.c", "--out", "{out}/f.bin"},
       1,
       "Incorrect Usage: option --out stands after the arguments: options go before them\n\n"
       "NAME:\n   reviewer get-file-by-id - ",
       "option --out stands after the arguments: options go before them",
       "",
       {"f.bin"}},
      {"--journal after the result",
       {"replicate", "--file", input, "--rule", rule, "{out}/r.json", "--journal", "{out}/j.json"},
       1,
       "Incorrect Usage: option --journal stands after the arguments: options go before "
       "them\n\nNAME:\n   reviewer replicate - ",
       "option --journal stands after the arguments: options go before them",
       "",
       {"r.json", "j.json"}},
      {"a global option, its value a password",
       {"migrate", "save", "{out}/store", "--host=" + url},
       1,
       "Incorrect Usage: option --host stands after the arguments: options go before them\n\n"
       "NAME:\n   reviewer migrate save - ",
       "option --host stands after the arguments: options go before them",
       "",
       {"store"}},
      {"a forgotten option name: its value is an extra argument",
       {"syntax", url},
       0,
       "Формат файла правил",
       std::nullopt,
       "argument 1 is ignored: syntax takes no arguments",
       {}},
      {"after --, a name like an option is not refused",
       {"modify", "--file", input, "--rule", rule, "{out}/r.json", "--", "--journal"},
       0,
       "",
       std::nullopt,
       "argument 2 is ignored: modify takes 1 argument",
       {},
       {"r.json"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = dir_.Fresh();
    const RunResult r = Run(WithOut(row.args, out));
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_TRUE(r.out.starts_with(row.out_starts)) << r.out;
    EXPECT_EQ(FinalMessage(r.err), row.final_message) << r.err;
    if (row.warning.empty()) {
      EXPECT_EQ(r.err.find("ignored"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("\twarn\t" + row.warning + "\n"), std::string::npos) << r.err;
      EXPECT_NE(r.log.find(row.warning), std::string::npos) << r.log;
    }
    // A refused run opens no log file: it ends before the hooks.
    EXPECT_EQ(r.log_path.empty(), row.status != 0) << r.log_path;
    for (const std::string& name : row.absent)
      EXPECT_FALSE(std::filesystem::exists(out + "/" + name)) << name;
    for (const std::string& name : row.written)
      EXPECT_TRUE(std::filesystem::exists(out + "/" + name)) << name;
    const NamedText texts[] = {{"stdout", r.out}, {"stderr", r.err}, {"log", r.log}};
    EXPECT_TRUE(NoSecrets(texts, std::vector<std::string>{secret}));
  }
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

// Before the command line: the start-up steps, the debugger wait, the
// TROVIR_GPRC_PORT copy and the configuration from the environment.
TEST_F(CliTest, StartUp) {
  constexpr const char* kPrompt = "You may attach debugger. Enter any symbol to continue....";
  constexpr const char* kVersion = "reviewer version ";
  const std::string kDated = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> input;
    std::vector<std::string> args;
    int status;
    std::string out_starts;   // standard output begins with this
    std::string err;          // standard error is exactly this ("*": not checked)
    std::string err_re = "";  // when set: standard error matches this whole, in place of err
  } cases[] = {
      // The report module's step reads the PDF-export limits: a malformed
      // value ends the process before anything else runs; a valid one is
      // reported before the configuration's own messages.
      {.name = "PDF-export limits malformed",
       .env = {{"TROVIR_PDF_GEN_LIMITS", "bad"}},
       .args = {"--version"},
       .status = 1,
       .out_starts = "",
       .err_re = kDated + "Invalid TROVIR_PDF_GEN_LIMITS bad, expected uint:uint\n"},
      {.name = "PDF-export limits adjusted",
       .env = {{"TROVIR_PDF_GEN_LIMITS", "4:8"}, {"TROVIR_API_PORT", " "}},
       .args = {"--version"},
       .status = 0,
       .out_starts = kVersion,
       .err_re = kDated + "Adjusted limits to 4:8\nEmpty ENV variable TROVIR_API_PORT\n"},
      {.name = "debugger prompt, end of input",
       .env = {{"TROVIR_DEBUG", "true"}},
       .args = {"--version"},
       .status = 0,
       .out_starts = std::string(kPrompt) + kVersion},
      {.name = "debugger prompt, one byte",
       .env = {{"TROVIR_DEBUG", "true"}},
       .input = "x",
       .args = {"--version"},
       .status = 0,
       .out_starts = std::string(kPrompt) + kVersion},
      {.name = "debugger prompt before the command",
       .env = {{"TROVIR_DEBUG", "true"}},
       .input = "xyz",
       .args = {"syntax"},
       .status = 0,
       .out_starts = std::string(kPrompt) + "Формат файла правил",
       .err = "*"},
      {.name = "debugger prompt before the configuration",
       .env = {{"TROVIR_DEBUG", "true"}, {"TROVIR_API_PORT", "70000"}},
       .input = "x",
       .args = {"--version"},
       .status = 1,
       .out_starts = std::string(kPrompt) +
                     "Failed to parse env configuration env: parse error on field \"RestAPIPort\""},
      {.name = "TROVIR_DEBUG must be exactly true",
       .env = {{"TROVIR_DEBUG", "TRUE"}},
       .args = {"--version"},
       .status = 0,
       .out_starts = kVersion},
      {.name = "TROVIR_DEBUG with a blank",
       .env = {{"TROVIR_DEBUG", "true "}},
       .args = {"--version"},
       .status = 0,
       .out_starts = kVersion},

      // The copy is seen by the configuration reader of the gRPC port.
      {.name = "GPRC copied: malformed",
       .env = {{"TROVIR_GPRC_PORT", "abc"}},
       .args = {"--version"},
       .status = 1,
       .out_starts =
           "Failed to parse env configuration env: parse error on field \"GRPCPort\" of type "
           "\"uint16\": "},
      {.name = "GPRC copied: empty",
       .env = {{"TROVIR_GPRC_PORT", ""}},
       .args = {"--version"},
       .status = 0,
       .out_starts = kVersion,
       .err = "Empty ENV variable TROVIR_GRPC_PORT\n"},
      {.name = "GPRC copied over GRPC",
       .env = {{"TROVIR_GRPC_PORT", "abc"}, {"TROVIR_GPRC_PORT", "3003"}},
       .args = {"--version"},
       .status = 0,
       .out_starts = kVersion},
      {.name = "GRPC itself",
       .env = {{"TROVIR_GRPC_PORT", "abc"}},
       .args = {"--version"},
       .status = 1,
       .out_starts = "Failed to parse env configuration env: parse error on field \"GRPCPort\""},

      // Blank values: the message on standard error, the default applies.
      {.name = "blank port",
       .env = {{"TROVIR_API_PORT", " \t\r\n"}},
       .args = {"--version"},
       .status = 0,
       .out_starts = kVersion,
       .err = "Empty ENV variable TROVIR_API_PORT\n"},
      {.name = "two blanks, in field order",
       .env = {{"TROVIR_TOKEN_LIFETIME", ""}, {"DOCKER_MODE", " "}},
       .args = {"--version"},
       .status = 0,
       .out_starts = kVersion,
       .err = "Empty ENV variable DOCKER_MODE\nEmpty ENV variable TROVIR_TOKEN_LIFETIME\n"},
      {.name = "accepted boolean word",
       .env = {{"DOCKER_MODE", "T"}},
       .args = {"--version"},
       .status = 0,
       .out_starts = kVersion},

      // Malformed values: the first one on standard output, exit 1, no final line.
      {.name = "port out of range",
       .env = {{"TROVIR_API_PORT", "70000"}},
       .args = {"--version"},
       .status = 1,
       .out_starts =
           "Failed to parse env configuration env: parse error on field \"RestAPIPort\" of type "
           "\"uint16\": "},
      {.name = "boolean word",
       .env = {{"DOCKER_MODE", "yes"}},
       .args = {"--version"},
       .status = 1,
       .out_starts =
           "Failed to parse env configuration env: parse error on field \"DockerMode\" of type "
           "\"bool\": "},
      {.name = "duration",
       .env = {{"TROVIR_TOKEN_LIFETIME", "8"}},
       .args = {"--version"},
       .status = 1,
       .out_starts =
           "Failed to parse env configuration env: parse error on field \"TokenLifetime\""},
      {.name = "integer",
       .env = {{"TROVIR_BATCH_INSERT_LIMIT", "many"}},
       .args = {"--version"},
       .status = 1,
       .out_starts =
           "Failed to parse env configuration env: parse error on field \"BatchInsertLimit\""},
      {.name = "only the first malformed field",
       .env = {{"TROVIR_GRPC_PORT", "x"}, {"TROVIR_API_PORT", "70000"}, {"DOCKER_MODE", ""}},
       .args = {"syntax"},
       .status = 1,
       .out_starts = "Failed to parse env configuration env: parse error on field \"RestAPIPort\"",
       .err = "Empty ENV variable DOCKER_MODE\n"},
      {.name = "configuration string segment",
       .env = {{"TROVIR_CFG_STR", "postgres://h/db;net:h:1"}},
       .args = {"--version"},
       .status = 1,
       .out_starts =
           "Failed to parse env configuration from TROVIR_CFG_STR invalid segment net:h:1\n"},
      {.name = "configuration string store",
       .env = {{"TROVIR_CFG_STR", "pg;store:rel/dir"}},
       .args = {"syntax"},
       .status = 1,
       .out_starts = "Failed to parse env configuration from TROVIR_CFG_STR expected absolute path "
                     "for store: argument\n"},
      {.name = "configuration string accepted",
       .env = {{"TROVIR_CFG_STR", "pg;net:0.0.0.0;grpc:1"}},
       .args = {"--version"},
       .status = 0,
       .out_starts = kVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Run(c.args, {.env = c.env, .stdin_bytes = c.input});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_starts)) << r.out.substr(0, 300);
    if (!c.err_re.empty()) {
      EXPECT_TRUE(RE2::FullMatch(r.err, c.err_re)) << r.err;
    } else if (c.err != "*") {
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

// The modify rule of the log file rows below.
constexpr const char* kModifyRule =
    "set_status_if(match_source_re(warnclass, \"LEAK\"), status(Confirmed))";

// The default log file of a run by the user `uid` in TZ=UTC0 with TMPDIR
// `tmpdir`, on the date `days` after today's.
std::string DefaultLogName(const std::string& tmpdir, uid_t uid, int days) {
  const std::time_t t = std::time(nullptr) + std::time_t{days} * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return tmpdir + "/reviewer-" + std::to_string(uid) + "-" + date + ".log";
}

// How many times `part` occurs in `text`.
int Count(std::string_view text, std::string_view part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Everything a FIFO's reader opened before the run can read once the run
// has ended.
std::string Drain(int read_end) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  return got;
}

// Any local user can tell the default log file's name
// ($TMPDIR/reviewer-<uid>-<date>.log, in /tmp when TMPDIR is unset) and put
// a FIFO there. The run refuses it at its start, as it refuses a file that
// is not the user's own, whether or not someone holds it open for reading,
// and writes nothing into it; it never waits for a reader. A run that
// waited would be ended by the row's time limit, which fails it.
// The FIFO stands at today's name and the next day's, for a run that
// crosses midnight.
TEST_F(CliTest, AFifoAtTheDefaultLogNameIsRefusedAtOnce) {
  constexpr uid_t kNeighbour = 12345;
  constexpr RunOptions::User kNobody{.uid = 65534, .gid = 65534};
  fs::permissions(dir_.path(), fs::perms(0711));
  const std::string in = dir_.Fresh();
  fs::permissions(in, fs::perms(0755));
  const std::string input = in + "/in.json";
  const std::string rule = in + "/rule.txt";
  std::ofstream(input) << ManyReviews(2);
  std::ofstream(rule) << kModifyRule;
  struct Row {
    const char* name;
    std::vector<std::string> args;  // "{out}" stands for the run's folder
    bool reader = false;
    // Planted by a neighbour in a sticky folder open to all, for a user
    // without privileges who runs the tool there.
    bool neighbour = false;
  };
  const Row rows[] = {
      {"syntax, no reader", {"syntax"}},
      {"modify, no reader", {"modify", "--file", input, "--rule", rule, "{out}/r.json"}},
      {"modify, a reader", {"modify", "--file", input, "--rule", rule, "{out}/r.json"}, true},
      {"a neighbour's FIFO, no reader",
       {"modify", "--file", input, "--rule", rule, "{out}/r.json"},
       false,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.neighbour && ::geteuid() != 0)
      GTEST_SKIP() << "planting another user's FIFO needs root";
    const std::string run = dir_.Fresh();
    fs::permissions(run, fs::perms(0777));
    for (const char* shared : {"tmp", "cache"}) {
      fs::create_directories(run + "/" + shared);
      fs::permissions(run + "/" + shared, fs::perms(01777));
    }
    const std::string tmp = run + "/tmp";
    const uid_t user = row.neighbour ? kNobody.uid : ::geteuid();
    std::vector<std::string> fifos;
    std::vector<int> readers;
    for (const int days : {0, 1}) {
      const std::string fifo = DefaultLogName(tmp, user, days);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0) << fifo;
      ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
      if (row.neighbour) {
        ASSERT_EQ(::chown(fifo.c_str(), kNeighbour, kNeighbour), 0);
      }
      if (row.reader) {
        readers.push_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(readers.back(), 0);
      }
      fifos.push_back(fifo);
    }
    RunOptions options{.env = {{"TZ", "UTC0"}}};
    // A run that waits in the open waits for good: two minutes end it, where
    // a refused run takes well under a second even under load.
    options.timeout = std::chrono::minutes(2);
    if (row.neighbour) options.user = kNobody;
    const RunResult r = RunReviewer(WithOut(row.args, run), run, options);
    if (row.neighbour && r.status == 126)
      GTEST_SKIP()
          << "the other user cannot enter the run's folder (a caller's TMPDIR closed to it)";
    EXPECT_FALSE(r.timed_out) << "the run waited in the log file's open";
    EXPECT_EQ(r.status, 2) << r.err;
    const std::string prefix = "panic: failed to open log file for append: open " + tmp +
                               "/reviewer-" + std::to_string(user) + "-";
    EXPECT_TRUE(Has(r.err, prefix)) << r.err;
    EXPECT_TRUE(Has(r.err, ".log: not a regular file owned by the current user\n")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 200);
    EXPECT_FALSE(fs::exists(run + "/r.json"));
    for (const std::string& fifo : fifos) EXPECT_TRUE(fs::is_fifo(fifo)) << fifo;
    for (const int reader : readers) {
      EXPECT_EQ(Drain(reader), "") << "the FIFO received the log";
      ::close(reader);
    }
  }
}

// A log file the user names is written as named, in a command with files
// and in one without: a regular file, standard error, a descriptor the run
// was started with for writing ("3>> f"), and a FIFO that someone reads.
TEST_F(CliTest, ANamedLogFileIsWrittenAsNamed) {
  const std::string input = dir_.Write("in/in.json", ManyReviews(2));
  const std::string rule = dir_.Write("in/rule.txt", kModifyRule);
  const std::vector<std::string> commands[] = {
      {"syntax"},
      {"modify", "--file", input, "--rule", rule, "{out}/r.json"},
  };
  enum class Kind { kFile, kStderr, kDescriptor, kFifo };
  const struct {
    const char* name;
    Kind kind;
  } rows[] = {{"a regular file", Kind::kFile},
              {"/dev/stderr", Kind::kStderr},
              {"/dev/fd/3 with 3>> f", Kind::kDescriptor},
              {"a FIFO with a reader", Kind::kFifo}};
  for (const auto& command : commands) {
    for (const auto& row : rows) {
      SCOPED_TRACE(command[0] + std::string(", ") + row.name);
      const std::string run = dir_.Fresh();
      std::vector<std::string> args = WithOut(command, run);
      RunOptions options;
      std::string log = run + "/named.log";
      int held = -1;  // the descriptor given, or the FIFO's read end
      if (row.kind == Kind::kStderr) log = "/dev/stderr";
      if (row.kind == Kind::kDescriptor) {
        std::ofstream(run + "/given.log") << "earlier\n";
        held = ::open((run + "/given.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        options.descriptors = {{3, held}};
        log = "/dev/fd/3";
      }
      if (row.kind == Kind::kFifo) {
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        held = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      }
      if (row.kind == Kind::kDescriptor || row.kind == Kind::kFifo) {
        ASSERT_GE(held, 0);
      }
      args.insert(args.begin(), {"--log-file", log});
      const RunResult r = RunReviewer(args, run, options);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string notice = "\tinfo\tLog file location " + log + "\n";
      std::string written;
      switch (row.kind) {
        case Kind::kFile: written = ReadFile(log); break;
        case Kind::kStderr:
          written = r.err;
          // Once as the file's line, once as the echo on standard error.
          EXPECT_EQ(Count(r.err, notice), 2) << r.err;
          break;
        case Kind::kDescriptor:
          written = ReadFile(run + "/given.log");
          EXPECT_TRUE(written.starts_with("earlier\n")) << written;
          break;
        case Kind::kFifo: written = Drain(held); break;
      }
      if (held >= 0) ::close(held);
      EXPECT_TRUE(Has(written, "NEW LOG STARTED AT ")) << written;
      EXPECT_TRUE(Has(written, notice)) << written;
      if (command[0] == "modify") {
        EXPECT_TRUE(fs::exists(run + "/r.json"));
      }
    }
  }
}

// A log file that names a descriptor the run cannot write through is
// refused at the start, in the words an output named so is refused in,
// before anything is written or run, in a command with files and in one
// without: standard input that the shell opened for reading ("< notes.txt",
// which the log's lines would otherwise grow), standard output closed
// (">&-", where they would be lost), and a descriptor the run was not
// started with. The notes on standard input stay byte for byte.
TEST_F(CliTest, ALogFileOnADescriptorTheRunCannotWriteIsRefused) {
  const std::string input = dir_.Write("in/in.json", ManyReviews(2));
  const std::string rule = dir_.Write("in/rule.txt", kModifyRule);
  const std::string kNotes = "my notes\nsecond line\n";
  const std::vector<std::string> commands[] = {
      {"syntax"},
      {"modify", "--file", input, "--rule", rule, "{out}/r.json"},
  };
  const struct {
    const char* name;
    std::string log;
    bool close_stdout;
    std::string message;
  } rows[] = {
      {"/dev/stdin < notes.txt", "/dev/stdin", false,
       "open /dev/stdin: descriptor 0 is not open for writing"},
      {"/dev/stdout >&-", "/dev/stdout", true, "open /dev/stdout: standard output is closed"},
      {"/dev/fd/3, not given", "/dev/fd/3", false,
       "open /dev/fd/3: descriptor 3 was not open when the run started"},
  };
  for (const auto& command : commands) {
    for (const auto& row : rows) {
      SCOPED_TRACE(command[0] + std::string(", ") + row.name);
      const std::string run = dir_.Fresh();
      const std::string notes = run + "/notes.txt";
      std::ofstream(notes) << kNotes;
      const int notes_fd = ::open(notes.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(notes_fd, 0);
      std::vector<std::string> args = WithOut(command, run);
      args.insert(args.begin(), {"--log-file", row.log});
      const RunResult r = RunReviewer(
          args, run, RunOptions{.close_stdout = row.close_stdout, .descriptors = {{0, notes_fd}}});
      ::close(notes_fd);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(FinalMessage(r.err), row.message) << r.err;
      EXPECT_FALSE(Has(r.err, "Log file location")) << r.err;
      EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 200);
      EXPECT_TRUE(ReadFile(notes) == kNotes) << ReadFile(notes);
      EXPECT_FALSE(fs::exists(run + "/r.json"));
    }
  }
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
      {.name = "user and password options",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = ann_body,
       .login_auth = ann_basic,
       .logout_auth = bearer,
       .out = kSyntax},
      {.name = "default user admin",
       .args = {"--host", "{url}", "--password", "pw-admin-2", "syntax"},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = body("trovir", "", "admin", "pw-admin-2"),
       .login_auth = BasicAuthorization("admin", "pw-admin-2"),
       .logout_auth = bearer,
       .out = kSyntax},
      {.name = "host with a path, query and fragment",
       .args = {"--host", "{url}/ui/?x=1#top", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = ann_body,
       .login_auth = ann_basic,
       .logout_auth = bearer,
       .out = kSyntax},
      {.name = "TROVIR_AUTH_CREDS split at the first colon, trimmed, over the options",
       .args = {"--host", "{url}", "--user", "admin", "--password", "pw-admin-2", "syntax"},
       .env = {{"TROVIR_AUTH_CREDS", " \tbob : p:w x \n"}},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = body("trovir", "", "bob", "p:w x"),
       .login_auth = BasicAuthorization("bob", "p:w x"),
       .logout_auth = bearer,
       .out = kSyntax},
      {.name = "TROVIR_AUTH_CREDS empty",
       .args = {"--host", "{url}", "--password", "pw-admin-2", "syntax"},
       .env = {{"TROVIR_AUTH_CREDS", ""}},
       .status = 1,
       .out = kNothing,
       .err_has = "cannot login to server invalid env value "},
      {.name = "TROVIR_AUTH_CREDS without a colon",
       .args = {"--host", "{url}", "syntax"},
       .env = {{"TROVIR_AUTH_CREDS", "bob-creds-no-colon"}},
       .status = 1,
       .out = kNothing,
       .err_has = "cannot login to server invalid env value ",
       .secrets = {"bob-creds-no-colon"}},
      {.name = "LDAP by option",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "--ldap_server",
                "ldap-1", "syntax"},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = body("ldap", "ldap-1", "ann", "pw-ann-1"),
       .login_auth = ann_basic,
       .logout_auth = bearer,
       .out = kSyntax,
       .log_has = {"\tinfo\tUsing LDAP authentication with server: ldap-1\n"}},
      {.name = "LDAP by TROVIR_LDAP_SERVER",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       .env = {{"TROVIR_LDAP_SERVER", "ldap-1"}},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = body("ldap", "ldap-1", "ann", "pw-ann-1"),
       .login_auth = ann_basic,
       .logout_auth = bearer,
       .out = kSyntax,
       .log_has = {"\tinfo\tUsing LDAP authentication with server: ldap-1\n"}},
      {.name = "LDAP option over TROVIR_LDAP_SERVER",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "--ldap_server",
                "ldap-1", "syntax"},
       .env = {{"TROVIR_LDAP_SERVER", "ldap-2"}},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = body("ldap", "ldap-1", "ann", "pw-ann-1"),
       .login_auth = ann_basic,
       .logout_auth = bearer,
       .out = kSyntax},
      {.name = "LDAP server the server refuses",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "--ldap_server",
                "ldap-2", "syntax"},
       .status = 1,
       .order = {kLogin},
       .login_body = body("ldap", "ldap-2", "ann", "pw-ann-1"),
       .login_auth = ann_basic,
       .out = kNothing,
       .err_has = "cannot login to server auth failed 401 Unauthorized"},
      {.name = "token option: no login, logout with it",
       .args = {"--host", "{url}", "--password", "pw-admin-2", "--token", "given-token-77",
                "syntax"},
       .status = 0,
       .order = {kLogout},
       .logout_auth = "Bearer given-token-77",
       .out = kSyntax},
      {.name = "token from TROVIR_AUTH_TOKEN, before the credentials are read",
       .args = {"--host", "{url}", "syntax"},
       .env = {{"TROVIR_AUTH_TOKEN", "given-token-77"}, {"TROVIR_AUTH_CREDS", ""}},
       .status = 0,
       .order = {kLogout},
       .logout_auth = "Bearer given-token-77",
       .out = kSyntax},
      {.name = "token option over TROVIR_AUTH_TOKEN",
       .args = {"--host", "{url}", "--token", "given-token-77", "syntax"},
       .env = {{"TROVIR_AUTH_TOKEN", "env-token-88"}},
       .status = 0,
       .order = {kLogout},
       .logout_auth = "Bearer given-token-77",
       .out = kSyntax,
       .secrets = {"env-token-88"}},
      {.name = "no host: neither login nor logout",
       .args = {"--host=", "--token", "given-token-77", "syntax"},
       .status = 0,
       .out = kSyntax},
      {.name = "version runs no hook",
       .args = {"--host", "{url}", "--password", "pw-admin-2", "--version"},
       .status = 0,
       .out = kNothing},
      {.name = "help option runs no hook",
       .args = {"--host", "{url}", "--password", "pw-admin-2", "--help"},
       .status = 0,
       .out = kHelp},
      {.name = "help command: login, help, logout",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "help", "syntax"},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = ann_body,
       .login_auth = ann_basic,
       .logout_auth = bearer,
       .out = kHelp},
      {.name = "command help option after the login",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax", "--help"},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = ann_body,
       .login_auth = ann_basic,
       .logout_auth = bearer,
       .out = kHelp},
      {.name = "no command: login, app help, logout",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1"},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = ann_body,
       .login_auth = ann_basic,
       .logout_auth = bearer,
       .out = kHelp},
      {.name = "wrong password",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-wrong-3", "syntax"},
       .status = 1,
       .order = {kLogin},
       .login_body = body("trovir", "", "ann", "pw-wrong-3"),
       .login_auth = BasicAuthorization("ann", "pw-wrong-3"),
       .out = kNothing,
       .err_has = "cannot login to server auth failed 401 Unauthorized",
       .secrets = {"pw-wrong-3"}},
      {.name = "login answered without a token: the logout carries none",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = ann_body,
       .login_auth = ann_basic,
       .out = kSyntax,
       .log_has = {"\twarn\t", "\terror\tLogout failed with status 401 Unauthorized\n"},
       .setup = [](FakeServer& s) { s.LoginWithoutToken(); }},
      {.name = "logout answered 500: the exit status stays",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = ann_body,
       .login_auth = ann_basic,
       .logout_auth = bearer,
       .out = kSyntax,
       .log_has = {"\terror\tLogout failed with status 500 Internal Server Error\n"},
       .setup =
           [](FakeServer& s) { s.Inject("POST", "/api/logout", {.status = 500, .body = "oops"}); }},
      {.name = "logout connection closed: the exit status stays",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = ann_body,
       .login_auth = ann_basic,
       .logout_auth = bearer,
       .out = kSyntax,
       .log_has = {"\terror\tLogout failed "},
       .setup = [](FakeServer& s) { s.Inject("POST", "/api/logout", {.close_connection = true}); }},
      {.name = "command error: the logout follows and the status stays",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "syntax", "--bogus"},
       .status = 1,
       .order = {kLogin, kLogout},
       .login_body = ann_body,
       .login_auth = ann_basic,
       .logout_auth = bearer,
       .out = kUsage,
       .err_has = "flag provided but not defined: -bogus",
       .log_has = {"\terror\tLogout failed with status 500 Internal Server Error\n"},
       .setup = [](FakeServer& s) { s.Inject("POST", "/api/logout", {.status = 500}); }},
      {.name = "unknown command: exit 3 without logout",
       .args = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "nosuch"},
       .status = 3,
       .order = {kLogin},
       .login_body = ann_body,
       .login_auth = ann_basic,
       .out = kNothing},
      {.name = "log file option",
       .args = {"--log-file", "own.log", "--host", "{url}", "--user", "ann", "--password",
                "pw-ann-1", "syntax"},
       .status = 0,
       .order = {kLogin, kLogout},
       .login_body = ann_body,
       .login_auth = ann_basic,
       .logout_auth = bearer,
       .out = kSyntax,
       .log_has = {"\tinfo\tLog file location own.log\n"}},
      {.name = "refused port",
       .args = {"--host", "http://127.0.0.1:{refused}", "--password", "pw-admin-2", "syntax"},
       .status = 1,
       .out = kNothing,
       .err_has = "cannot login to server auth failed "},
      {.name = "bad URL with user information",
       .args = {"--host", "http://ann:pw-in-url-4@[::1", "--password", "pw-admin-2", "syntax"},
       .status = 1,
       .out = kNothing,
       .err_has = "cannot login to server cannot parse URL ",
       .secrets = {"pw-in-url-4"}},
      {.name = "bad URL with a token: parsed before the token is used",
       .args = {"--host", "http://[::1", "--token", "given-token-77", "syntax"},
       .status = 1,
       .out = kNothing,
       .err_has = "cannot login to server cannot parse URL "},
      {.name = "HTTPS with a self-signed certificate",
       .args = {"--host", "{https}", "--user", "ann", "--password", "pw-ann-1", "syntax"},
       .status = 1,
       .out = kNothing,
       // The certificate is refused, below.
       .err_has = "cannot login to server auth failed "},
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

// A server slow to answer the logout holds a finished run 10 s at most; the
// timeout is a failed logout and changes nothing else.
TEST_F(CliTest, LogoutHasATimeLimit) {
  FakeServer server;
  server.AddToken("tok-slow-1");
  server.Inject("POST", "/api/logout", {.delay = std::chrono::seconds(30)});
  server.Start();
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = Run({"--host", server.Url(), "--token", "tok-slow-1", "syntax"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Run({"syntax"}).out);
  EXPECT_TRUE(Has(r.log, "Logout failed ")) << r.log;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_EQ(server.Only("POST", "/api/logout").size(), 1u);
}

// A password written into a URL never reaches standard output, standard
// error or the log, whichever command takes the URL and however it fails.
TEST_F(CliTest, PasswordInAUrlIsNeverShown) {
  const std::string refused = std::to_string(test_support::RefusedPort());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
  } cases[] = {
      {"global host that does not parse", {"--host", "http://bob:pw-url-1@[::1", "syntax"}},
      {"global host that refuses",
       {"--host", "http://bob:pw-url-2@127.0.0.1:" + refused, "syntax"}},
      {"global host with debug records",
       {"--debug", "--host", "http://bob:pw-url-3@127.0.0.1:" + refused, "syntax"}},
      {"global host whose password ends the authority",
       {"--host", "http://bob:pw/url-4@127.0.0.1:" + refused, "syntax"}},
      {"global LDAP server with user information",
       {"--host", "http://127.0.0.1:" + refused, "--ldap_server", "ldap://bob:pw-url-12@ldap",
        "syntax"}},
      {"ai host that does not parse", {"ai", "--host", "http://bob:pw-url-5@[::1", "status"}},
      {"ai host that refuses",
       {"ai", "--host", "http://bob:pw-url-6@127.0.0.1:" + refused, "status"}},
      {"ai host from the environment",
       {"ai", "status"},
       {{"TROVIR_HOST_NAME", "http://bob:pw-url-7@[::1"}}},
      {"ai host with a password holding a slash",
       {"ai", "--host", "https://bob:pw/url-8@127.0.0.1:" + refused, "status"}},
      {"migrate save with a database URL that does not parse",
       {"migrate", "save", "--pg", "postgres://bob:pw-url-9@[::1/db", "{dir}/store"}},
      {"migrate save with a database that refuses",
       {"migrate", "save", "--pg", "postgres://bob:pw-url-10@127.0.0.1:" + refused + "/db",
        "{dir}/store"}},
      {"migrate restore with a database that refuses",
       {"migrate", "restore", "--pg", "postgres://bob:pw-url-11@127.0.0.1:" + refused + "/db",
        "{dir}/store"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.Fresh();
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a.starts_with("{dir}")) a = dir + a.substr(5);
    }
    std::filesystem::create_directories(dir + "/store");
    const RunResult r = RunReviewer(args, dir, {.env = c.env});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string secret;
    for (const std::string& a : args) {
      if (const size_t at = a.find("pw");
          at != std::string::npos && a.find('@') != std::string::npos)
        secret = a.substr(at, a.find('@', at) - at);
    }
    for (const auto& [name, value] : c.env) secret = value.substr(value.find("pw"), 8);
    ASSERT_FALSE(secret.empty());
    const NamedText texts[] = {{"stdout", r.out}, {"stderr", r.err}, {"log", r.log}};
    EXPECT_TRUE(NoSecrets(texts, std::vector<std::string>{secret}));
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
      {.name = "token option with CR LF",
       .args = {"--token", "tok-head-1\r\nX-Injected: yes"},
       .message = kGiven},
      {.name = "token option with a lone LF",
       .args = {"--token", "tok-head-1\nX-Injected: yes"},
       .message = kGiven},
      {.name = "token option with a tab", .args = {"--token", "tok-head-1\tX"}, .message = kGiven},
      {.name = "token option with DEL", .args = {"--token", "tok-head-1\x7f"}, .message = kGiven},
      {.name = "TROVIR_AUTH_TOKEN with CR LF",
       .env = {{"TROVIR_AUTH_TOKEN", "tok-head-1\r\nX-Injected: yes"}},
       .message = kGiven},
      {.name = "TROVIR_AUTH_TOKEN ending in a line feed",
       .env = {{"TROVIR_AUTH_TOKEN", "tok-head-1\n"}},
       .message = kGiven},
      {.name = "login reply token with CR LF",
       .args = kCredentials,
       .setup = [](FakeServer& s) { s.SetNextToken("tok-head-1\r\nX-Injected: yes"); },
       .order = {kLogin},
       .message = kReply},
      {.name = "login reply token with NUL",
       .args = kCredentials,
       .setup =
           [](FakeServer& s) {
             s.Inject("POST", "/api/public/login",
                      {.body = R"({"token":"tok-head-1\u0000X-Injected: yes"})"});
           },
       .order = {kLogin},
       .message = kReply},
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
