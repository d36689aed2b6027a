/*
 * Tests the logger from outside. Most cases build a logger over a StringLogSink with NewLogger and
 * read back the encoded text, which checks line forms, value escaping, errors-only and strict mode
 * without touching process state. Cases that exit, set up the process logger, or depend on
 * standard error run as gtest death tests, so those effects stay in a child. LogFileTest points
 * TMPDIR at a fresh temporary folder, so default log paths land there and can be read after the
 * child has exited.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/temp_folder.h"

namespace rv {
namespace {

namespace fs = std::filesystem;

// Pairs a fresh StringLogSink with a logger whose only output it is. The sink is declared before
// log, so it already exists when NewLogger receives it.
struct Fixture {
  explicit Fixture(LoggerConfiguration c = {})
      : sink(std::make_shared<StringLogSink>()), log(NewLogger(c, {sink})) {}
  std::shared_ptr<StringLogSink> sink;
  TrovirLogger log;
};

// A debug configuration with an optional output format. Debug switches level names to upper case,
// JSON keys to the short form, and adds stacks.
LoggerConfiguration Debug(std::string format = "") {
  LoggerConfiguration c;
  c.debug = true;
  c.format = std::move(format);
  return c;
}

// Text lines are time, tab, level, tab, message and line feed. The time ends in Z or a signed
// four-digit offset.
TEST(LoggerTest, LineForms) {
  Fixture plain;
  plain.log.Infof("hello %v", "world");
  EXPECT_TRUE(
      RE2::FullMatch(plain.sink->Text(),
                     R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tinfo\thello world\n)"))
      << plain.sink->Text();
  // Debug is below the default info level, so the sink still holds only the one info write.
  plain.log.Debug("hidden");
  EXPECT_EQ(plain.sink->Writes(), 1);

  Fixture debug(Debug());
  debug.log.Debug("d");
  debug.log.Warn("w");
  EXPECT_NE(debug.sink->Text().find("\tDEBUG\td\n"), std::string::npos);
  const size_t warn = debug.sink->Text().find("\tWARN\tw\n");
  ASSERT_NE(warn, std::string::npos);
  // The match "\tWARN\tw\n" is eight bytes long, so anything past warn + 8 is the stack that debug
  // mode appends.
  EXPECT_GT(debug.sink->Text().size(), warn + 8) << "a stack follows a warning in debug mode";

  // The format name is matched in any case, so "JSON" selects JSON lines as "json" does.
  Fixture json(LoggerConfiguration{.format = "JSON"});
  json.log.Error("bad \"x\" \xff");
  EXPECT_TRUE(RE2::FullMatch(json.sink->Text(),
                             R"(\{"level":"error","ts":"[^"]+","msg":"bad \\"x\\" \\ufffd"\}\n)"))
      << json.sink->Text();
  Fixture json_debug(Debug("json"));
  json_debug.log.Error("e");
  // Debug JSON uses the short keys L, T and M and the upper-case level, and a stack follows under
  // S.
  EXPECT_TRUE(
      RE2::PartialMatch(json_debug.sink->Text(), R"(^\{"L":"ERROR","T":"[^"]+","M":"e","S":")"))
      << json_debug.sink->Text();
}

// A format without values is kept verbatim, so "%%" stays doubled. With an empty format the values
// are joined, and "a", 1, 2, "b" gives "a1 2b".
TEST(LoggerTest, MessagesOfTheFForms) {
  Fixture f;
  f.log.Infof("100%% done");
  f.log.Infof("100%% of %v", 3);
  f.log.Infof("", "a", 1, 2, "b");
  // An int matches the catch-all Error template and logs nothing, so seven calls yield six lines.
  f.log.Error(42);
  f.log.Error(Error("as error"));
  // A plain text passed to Error keeps its verb; only the f-forms format.
  f.log.Error("as text %v");
  f.log.Error(std::string("as string"));
  std::istringstream lines(f.sink->Text());
  std::vector<std::string> msgs;
  // The message is everything after the last tab. Outside debug mode no stack follows it.
  for (std::string line; std::getline(lines, line);)
    msgs.push_back(line.substr(line.rfind('\t') + 1));
  EXPECT_EQ(msgs, (std::vector<std::string>{"100%% done", "100% of 3", "a1 2b", "as error",
                                            "as text %v", "as string"}));
}

// A value with a line feed (a server's file path, a line of an input file)
// must not start an entry of its own: every entry point that takes values
// escapes their control bytes, in the text and the JSON form alike; a text
// the caller built (a multi-line debug record) keeps its lines.
TEST(LoggerTest, ValuesCannotForgeEntries) {
  // The value contains a line feed followed by text laid out like an entry, and ends with a
  // carriage return. The expected message shows each of these control bytes as its escape.
  const std::string path = "a.c\n2024-01-01T00:00:00.000Z\tfatal\tforged\r";
  const std::string shown = R"(a.c\n2024-01-01T00:00:00.000Z\tfatal\tforged\r)";
  // The cause's message contains the same value, so an error must be escaped both when logged as a
  // value and when logged directly.
  const Error cause = Errorf("cannot fetch content for %v : %w", path, Error("404"));
  struct Case {
    const char* name;
    std::function<void(const TrovirLogger&)> log;
    std::string message;  // the entry's message
  } cases[] = {
      {"Errorf", [&](auto& l) { l.Errorf("Failed for file %v", path); },
       "Failed for file " + shown},
      {"Warnf", [&](auto& l) { l.Warnf("Failed for file %v %v", path, cause); },
       "Failed for file " + shown + " cannot fetch content for " + shown + " : 404"},
      {"Infof without a format", [&](auto& l) { l.Infof("", "file ", path); }, "file " + shown},
      {"Debugf", [&](auto& l) { l.Debugf("Rules %v\n", std::vector<std::string>{path}); },
       "Rules [" + shown + "]\n"},
      {"Eventf", [&](auto& l) { l.Eventf(Context::Background(), "%s", path); }, shown},
      {"an error", [&](auto& l) { l.Error(cause); },
       "cannot fetch content for " + shown + " : 404"},
      {"a fatal error's message",
       [&](auto& l) {
         // FatalErrorf already escapes the value, and the string_view overload logs its text
         // unchanged, so the value appears escaped once and not twice.
         l.Error(std::string_view(FatalErrorf("Cannot get markers from %v", path).Message()));
       },
       "Cannot get markers from " + shown},
      {"a record built by the caller", [&](auto& l) { l.Debug("Request:\nGET /\n\nBody:\n{}"); },
       "Request:\nGET /\n\nBody:\n{}"},
  };
  // Each case gets fresh text and JSON loggers, so its entries never mix with another case's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture text(Debug());
    c.log(text.log);
    const std::string entry = text.sink->Text();
    // The second tab ends the level field, and the message starts right after it.
    const size_t tab = entry.find('\t', entry.find('\t') + 1);
    ASSERT_NE(tab, std::string::npos) << entry;
    // Debug mode: warnings and errors are followed by their stack.
    EXPECT_EQ(entry.substr(tab + 1, c.message.size() + 1), c.message + "\n");
    // The forged fatal level must never appear as a field of its own.
    EXPECT_EQ(entry.find("\tfatal\t"), std::string::npos);

    Fixture json(LoggerConfiguration{.debug = true, .format = "json"});
    c.log(json.log);
    const std::string line = json.sink->Text();
    // The JSON entry is a single line: its only line feed is the final byte, even for the caller's
    // multi-line record, whose line feeds are escaped inside the string.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    const nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["M"], c.message);
  }
}

// Counted records each String() call, which shows whether a value was formatted. Below the info
// level Debugf and Tracef must not format at all, while Infof formats once.
TEST(LoggerTest, BelowTheLevelNothingIsFormatted) {
  struct Counted {
    int* calls;
    std::string String() const {
      ++*calls;
      return "x";
    }
  };
  int calls = 0;
  Fixture f;
  f.log.Debugf("%v", Counted{&calls});
  f.log.Tracef("%v", Counted{&calls});
  EXPECT_EQ(calls, 0);
  f.log.Infof("%v", Counted{&calls});
  EXPECT_EQ(calls, 1);
}

// Every operation runs through an errors-only view of a debug logger. Info, Infof, Tracef, Warn
// and Warnf are dropped there, but Trace, unlike Tracef, is kept.
TEST(LoggerTest, ErrorsOnlyAndStrictMatrix) {
  Fixture f(Debug());
  TrovirLogger only = f.log.ErrorsOnlyView();
  struct Op {
    const char* name;
    std::function<void(const TrovirLogger&)> call;
    bool logged_errors_only;
  } ops[] = {
      {"Debug", [](auto& l) { l.Debug("m"); }, true},
      {"Debugf", [](auto& l) { l.Debugf("m"); }, true},
      {"Error", [](auto& l) { l.Error("m"); }, true},
      {"Errorf", [](auto& l) { l.Errorf("m"); }, true},
      {"Eventf", [](auto& l) { l.Eventf(Context::Background(), "m"); }, true},
      {"Info", [](auto& l) { l.Info("m"); }, false},
      {"Infof", [](auto& l) { l.Infof("m"); }, false},
      {"Trace", [](auto& l) { l.Trace("m"); }, true},
      {"Tracef", [](auto& l) { l.Tracef("m"); }, false},
      {"Warn", [](auto& l) { l.Warn("m"); }, false},
      {"Warnf", [](auto& l) { l.Warnf("m"); }, false},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    const int before = f.sink->Writes();
    op.call(only);
    EXPECT_EQ(f.sink->Writes() - before, op.logged_errors_only ? 1 : 0);
  }
  // Errors-only is tested first: a strict errors-only logger drops warnings.
  TrovirLogger strict_only = only;
  // The copy keeps errors_only_ from the view, and setting strict on the copy leaves the view
  // itself unchanged.
  strict_only.SetStrictMode(true);
  const int before = f.sink->Writes();
  strict_only.Warn("dropped");
  strict_only.Warnf("dropped");
  // Warnings are dropped by the errors-only rule before strict mode is applied, so nothing is
  // written and the process does not exit.
  EXPECT_EQ(f.sink->Writes(), before);
  // Errors-only views are never strict, whatever the logger they come from.
  TrovirLogger strict = f.log;
  strict.SetStrictMode(true);
  // A view is never strict, so Errorf on it logs rather than ending the process.
  strict.ErrorsOnlyView().Errorf("still an error");
  EXPECT_NE(f.sink->Text().find("\tERROR\tstill an error"), std::string::npos);
  // Error carries no strict rule, unlike Errorf, so even a strict logger only logs it.
  strict.Error("Error stays an error");
  EXPECT_NE(f.sink->Text().find("\tERROR\tError stays an error"), std::string::npos);
}

// What asks for debug mode, and the forms that act only in it, follow the
// configuration's debug switch, on the logger and on its errors-only view.
TEST(LoggerTest, DebugOnlyFormsFollowTheDebugSwitch) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    Fixture f(LoggerConfiguration{.debug = debug});
    // The view shares the logger's core, so it must follow the same debug switch.
    for (const TrovirLogger& log : {f.log, f.log.ErrorsOnlyView()}) {
      EXPECT_EQ(log.IsDebugLevel(), debug);
      EXPECT_EQ(log.IsTracingEnabled(Context::Background()), debug);
      int calls = 0;
      log.OnDebug([&] { ++calls; });
      EXPECT_EQ(calls, debug ? 1 : 0);
      const int before = f.sink->Writes();
      // Eventf logs at the debug level only when debug is on; otherwise it writes nothing.
      log.Eventf(Context::Background(), "fetched %v of %v", 2, "files");
      EXPECT_EQ(f.sink->Writes() - before, debug ? 1 : 0);
    }
    if (debug) {
      EXPECT_NE(f.sink->Text().find("\tDEBUG\tfetched 2 of files\n"), std::string::npos)
          << f.sink->Text();
    }
  }
}

TEST(LoggerDeathTest, StrictModeAndFatalEndTheProcess) {
  // The threadsafe style re-runs the test binary for each death test, so every child starts with
  // fresh process state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto strict = [] {
    TrovirLogger l = NewLogger({}, {std::make_shared<StringLogSink>()});
    l.SetStrictMode(true);
    return l;
  };
  // Under strict mode Errorf, Warn and Warnf each end the process with exit code 1.
  EXPECT_EXIT(strict().Errorf("e"), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(strict().Warn("w"), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(strict().Warnf("w"), testing::ExitedWithCode(1), "");
  // The fatal line is written (here to standard error) before the exit.
  EXPECT_EXIT({ GlobalLogger().Fatalf("the end %v", 1); }, testing::ExitedWithCode(1),
              "\tfatal\tthe end 1");
}

// An output that refuses every entry, as a log file on a full disk does.
class FullDiskSink : public LogSink {
 public:
  explicit FullDiskSink(std::string path) : path_(std::move(path)) {}
  // Fails every write with the path in its error text. The logger must repeat that text in its
  // single write error notice.
  Result<void> Write(std::string_view) override {
    return Fail(Errorf("write %v: no space left on device", path_));
  }

 private:
  std::string path_;
};

// Every entry fails on a full disk: standard error tells it once for each
// failing output, not once for each line, and the other outputs still get
// every line.
TEST(LoggerDeathTest, WriteErrorIsToldOncePerOutput) {
  // The child exits with the number of writes the middle sink received, so exit code 3 proves all
  // three lines reached it between two failing outputs. The pattern requires exactly two notices,
  // one per failing sink, in output order.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto kept = std::make_shared<StringLogSink>();
        const TrovirLogger log = NewLogger({}, {std::make_shared<FullDiskSink>("/full/a.log"), kept,
                                                std::make_shared<FullDiskSink>("/full/b")});
        for (int i = 0; i < 3; ++i) log.Infof("line %v", i);
        std::_Exit(kept->Writes());
      },
      testing::ExitedWithCode(3),
      "^[^\n]+ write error: write /full/a.log: no space left on device\n"
      "[^\n]+ write error: write /full/b: no space left on device\n$");
}

// The fatal error carries the very message the fatal f-form would log.
TEST(LoggerTest, FatalErrorHasTheMessageOfTheFForm) {
  // The cases cover an error value, a text value containing a verb, and a format with no values.
  // None is expanded beyond one pass, and the result has no cause even when an error is among the
  // values.
  const Error cause("no such file");
  const struct {
    Error got;
    std::string want;
  } cases[] = {
      {FatalErrorf("Cannot write journal %v", cause), "Cannot write journal no such file"},
      {FatalErrorf("line '%v': %v", std::string_view("a%vb"), 3), "line 'a%vb': 3"},
      // Without values the format is the message, verbs and all.
      {FatalErrorf("100%% sure %v"), "100%% sure %v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got.Message(), c.want);
    EXPECT_EQ(c.got.Kind(), ErrorKind::kFatal);
    EXPECT_EQ(c.got.Cause(), nullptr);
  }
}

// Reaching the catch proves Panicf throws LogPanic. The entry has already been written by then, at
// the lower-case panic level used outside debug mode.
TEST(LoggerTest, PanicLogsThenThrows) {
  Fixture f;
  try {
    f.log.Panicf("broken %v", 7);
    ADD_FAILURE() << "Panicf returned";
  } catch (const LogPanic& p) {
    EXPECT_EQ(p.Message(), "broken 7");
  }
  EXPECT_NE(f.sink->Text().find("\tpanic\tbroken 7\n"), std::string::npos);
}

// POSIX TZ strings give the offset with the sign reversed: UTC0 is zero, MSK-3 is three hours east
// and XYZ5 five hours west. The original TZ is restored afterwards for later tests.
TEST(LoggerTest, LocalTimeOffsetForm) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* suffix;
  } cases[] = {{"UTC0", "Z"}, {"MSK-3", "+0300"}, {"XYZ5", "-0500"}};
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    const std::string t = LogTimeNow();
    EXPECT_TRUE(t.ends_with(c.suffix)) << c.tz << " " << t;
  }
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(StderrLineTest, PrefixForm) {
  EXPECT_TRUE(RE2::FullMatch(StderrLinePrefix(), R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"));
}

// The line ends with exactly one line feed, whether the message has one.
TEST(StderrLineDeathTest, OneLineFeed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both messages must produce the same single line, and the pattern anchors the child's whole
  // standard error.
  for (const char* message : {"the message", "the message\n"}) {
    SCOPED_TRACE(message);
    EXPECT_EXIT(
        {
          WriteStderrLine(message);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} the message\n$");
  }
}

// Writing in seven-byte pieces makes writes cross the capacity boundary. 3000 bytes into 1000 keep
// the last 1000, 10 bytes keep all 10, and capacity 0 keeps nothing. Bytes appends rather than
// replaces, hence the prefix.
TEST(LoggerTest, TailKeepsTheLastBytes) {
  struct Case {
    int64_t capacity;
    size_t written;
    size_t kept;
  } cases[] = {{1000, 3000, 1000}, {1000, 10, 10}, {0, 50, 0}};
  for (const Case& c : cases) {
    LastNWriter tail(c.capacity);
    std::string all;
    for (size_t i = 0; i < c.written; ++i) all.push_back(static_cast<char>('a' + i % 26));
    for (size_t i = 0; i < all.size(); i += 7) ASSERT_TRUE(tail.Write(all.substr(i, 7)));
    std::string got = "prefix:";
    ASSERT_TRUE(tail.Bytes(Context::Background(), &got));
    EXPECT_EQ(got, "prefix:" + all.substr(all.size() - c.kept));
  }
  // A cancelled context makes Bytes fail, even when the tail is empty.
  auto done = Context::Background().WithCancel();
  done.Cancel();
  std::string ignored;
  EXPECT_FALSE(LastNWriter(10).Bytes(done, &ignored));
}

// A negative capacity reads the variable. Unset or malformed gives 1048576 and writes that back. A
// larger number is capped at 1048576 but left in the environment as given, and 0 and 512 are taken
// as they are.
TEST(LoggerTest, TailSizeFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    size_t capacity;
    const char* after;
  } cases[] = {{nullptr, 1048576, "1048576"},
               {"x12", 1048576, "1048576"},
               {"2000000", 1048576, "2000000"},
               {"0", 0, "0"},
               {"512", 512, "512"}};
  for (const Case& c : cases) {
    if (c.value)
      ::setenv("TROVIR_TAIL_LOG_SIZE", c.value, 1);
    else
      ::unsetenv("TROVIR_TAIL_LOG_SIZE");
    EXPECT_EQ(LastNWriter(-1).Capacity(), c.capacity) << (c.value ? c.value : "unset");
    EXPECT_STREQ(std::getenv("TROVIR_TAIL_LOG_SIZE"), c.after);
  }
  ::unsetenv("TROVIR_TAIL_LOG_SIZE");
}

// Points TMPDIR at a temporary folder for each test and restores the previous value afterwards.
// The folder is declared before dir_, so its path exists when dir_ is initialised.
class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    saved_tmp_ = t ? std::optional<std::string>(t) : std::nullopt;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmp_)
      ::setenv("TMPDIR", saved_tmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // The whole file as text; a file that cannot be opened reads as empty.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test_support::TempFolder folder_{"rv-log"};
  const fs::path dir_ = folder_.path();
  std::optional<std::string> saved_tmp_;
};

TEST_F(LogFileTest, DefaultNameBannerAndAppending) {
  // An empty module falls back to the "trovir" prefix, and the file name carries the user id.
  const std::string path = DefaultLogFilePath("");
  EXPECT_EQ(fs::path(path).parent_path(), dir_);
  EXPECT_TRUE(
      fs::path(path).filename().string().starts_with("trovir-" + std::to_string(::getuid()) + "-"));
  EXPECT_TRUE(RE2::FullMatch(fs::path(DefaultLogFilePath("reviewer")).filename().string(),
                             R"(reviewer-\d+-\d{4}-\d\d-\d\d\.log)"));
  // Two runs on the same day append to one file, each after its banner.
  for (int run = 0; run < 2; ++run) {
    // Each run is its own child, so SetupLogger sets up afresh, and no_echo keeps standard error
    // empty. Two full blocks of banner, location notice and run line prove the file is appended
    // to, not truncated.
    EXPECT_EXIT(
        {
          SetupLogger({.module = "reviewer", .no_echo = true});
          GlobalLogger().Infof("run %v", run);
          std::exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
  const std::string text = Read(DefaultLogFilePath("reviewer"));
  EXPECT_TRUE(RE2::FullMatch(text,
                             "(\\n\\t\\tNEW LOG STARTED AT [^\\n]+\\n\\n"
                             "[^\\t]+\\tinfo\\tLog file location [^\\n]+\\n"
                             "[^\\t]+\\tinfo\\trun \\d\\n){2}"))
      << text;
}

TEST_F(LogFileTest, UnusableFilesEndTheProcess) {
  // A directory that does not exist makes file creation fail, which ends the process with code 2.
  EXPECT_EXIT(SetupLogger({.log_file = (dir_ / "missing" / "x.log").string()}),
              testing::ExitedWithCode(2), "failed to create log file: ");
  // Another user's link planted at the default name is refused, not followed.
  fs::create_symlink(dir_ / "target", DefaultLogFilePath("reviewer"));
  // Opening through the link fails, and since the target is never created, the link was not
  // followed.
  EXPECT_EXIT(SetupLogger({.module = "reviewer"}), testing::ExitedWithCode(2),
              "failed to open log file for append: ");
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

// A FIFO planted at the default name is refused at once, as a file that is
// not the user's own is, whether or not someone holds it open for reading,
// and receives nothing. The run is given a while before an alarm ends it,
// so that one that waits in the open fails here rather than hanging.
TEST_F(LogFileTest, AFifoAtTheDefaultNameIsRefusedWithoutWaiting) {
  // Forked, not run again, so that the FIFO and its reader are this
  // process's; the style of the other tests is given back after.
  struct FastDeathTests {
    // The fast style forks without re-running the binary, so the FIFO and the reader opened here
    // are shared with the child.
    FastDeathTests() { GTEST_FLAG_SET(death_test_style, "fast"); }
    ~FastDeathTests() { GTEST_FLAG_SET(death_test_style, saved); }
    // Initialised before the constructor body runs, so it holds the style that was in force before
    // the switch, for the destructor to restore.
    std::string saved = GTEST_FLAG_GET(death_test_style);
  } fast;
  const std::string path = DefaultLogFilePath("reviewer");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const std::string refusal = "failed to open log file for append: open " + path +
                              ": not a regular file owned by the current user";
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "with a reader" : "without a reader");
    // Opening the read end with O_NONBLOCK returns at once instead of waiting for a writer.
    const int read_end = reader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (reader) {
      ASSERT_GE(read_end, 0);
    }
    EXPECT_EXIT(
        {
          ::alarm(30);
          SetupLogger({.module = "reviewer", .no_echo = true});
          std::exit(0);
        },
        testing::ExitedWithCode(2), testing::HasSubstr(refusal));
    if (reader) {
      char byte;
      // With no writer left, a read of 0 means nothing was written into the FIFO.
      EXPECT_EQ(::read(read_end, &byte, 1), 0) << "the FIFO received the log";
      ::close(read_end);
    }
  }
  // The refusal leaves the FIFO itself in place.
  EXPECT_TRUE(fs::is_fifo(path));
}

// SetupLogger keeps the configuration it was given, with the path of the
// log file it opened in place of an empty one.
TEST_F(LogFileTest, StoredConfigurationNamesTheFileUsed) {
  // With log_file empty, the stored path must be the default; a named file must come back
  // unchanged. log_level is stored even though it is unused.
  const std::string named = (dir_ / "named.log").string();
  const struct {
    std::string log_file;
    std::string used;
  } cases[] = {{"", DefaultLogFilePath("reviewer")}, {named, named}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    EXPECT_EXIT(
        {
          SetupLogger({.debug = true,
                       .log_file = c.log_file,
                       .log_level = "info",
                       .module = "reviewer",
                       .no_echo = true});
          const LoggerConfiguration& stored = StoredLoggerConfiguration();
          std::fprintf(stderr, "[%s|%s|%s|%d]", stored.log_file.c_str(), stored.log_level.c_str(),
                       stored.module.c_str(), stored.debug);
          std::exit(0);
        },
        testing::ExitedWithCode(0), testing::HasSubstr("[" + c.used + "|info|reviewer|1]"));
  }
}

// Eight threads write 500 lines each, every line ending in 200 copies of the thread's own letter.
// help_mode and a non-empty format leave out the notice and banner, so every line in the file
// comes from a thread.
TEST_F(LogFileTest, ConcurrentLinesStayWhole) {
  const std::string path = (dir_ / "threads.log").string();
  EXPECT_EXIT(
      {
        SetupLogger({.log_file = path, .help_mode = true, .no_echo = true, .format = "text"});
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
          threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
              GlobalLogger().Infof("thread %v line %v %v", t, i, std::string(200, 'a' + t));
          });
        for (auto& th : threads) th.join();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::istringstream lines(Read(path));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int t = -1;
    std::string tail;
    ASSERT_TRUE(
        RE2::FullMatch(line, R"([^\t]+\tinfo\tthread (\d) line \d+ ([a-h]{200}))", &t, &tail))
        << line;
    // A letter that does not match the thread number, or a line that fails the pattern, would mean
    // entries were split or interleaved.
    EXPECT_EQ(tail, std::string(200, 'a' + t));
  }
  // A count of exactly 4000 whole lines shows that no entry was lost or broken across lines.
  EXPECT_EQ(count, 8 * 500);
}

}  // namespace
}  // namespace rv
