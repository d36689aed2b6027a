// The process logger. One TrovirLogger serves the whole process; before
// SetupLogger a bootstrap logger writes to standard error, so GlobalLogger()
// is never absent. Every entry reaches each output in one write, so lines of
// concurrent threads never mix. The first write an output fails (a log file
// on a full disk) is told on standard error as "write error: …"; its later
// failures are not, so that they do not double every line.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/format.h"

namespace rv {

enum class LogLevel { kDebug, kInfo, kWarn, kError, kPanic, kFatal };

struct LoggerConfiguration {
  bool debug = false;      // debug level, upper-case names, short JSON keys, stacks
  std::string log_file;    // empty: "<module>-<uid>-<date>.log" in TMPDIR or /tmp
  std::string log_level;   // kept, not used: the level follows debug
  bool help_mode = false;  // no "Log file location" notice
  std::string module;      // default file name prefix; "trovir" when empty
  bool no_echo = false;    // nothing to standard error
  bool with_tail_logger = false;
  std::string format;  // "json" (any case): JSON lines; empty: also the banner
};

// Thrown by the panic level; the HTML renderer and the rule walks take it as
// an error (base/thrown.h), elsewhere it ends the process (see the entry
// point).
class LogPanic {
 public:
  explicit LogPanic(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// An output: receives each encoded entry in one call.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual Result<void> Write(std::string_view entry) = 0;
};

// Keeps everything written to it (tests, and callers that want the lines).
class StringLogSink : public LogSink {
 public:
  Result<void> Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    text_.append(entry);
    ++writes_;
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // The text so far; the sink starts empty again.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  int writes_ = 0;
};

// Keeps the last capacity bytes written to it.
class LastNWriter : public LogSink {
 public:
  // A negative capacity is read from TROVIR_TAIL_LOG_SIZE (an unsigned
  // 32-bit decimal number, at most 1048576; missing or malformed: 1048576,
  // and the variable is then set to that). Call before threads start.
  explicit LastNWriter(int64_t capacity);
  Result<void> Write(std::string_view data) override;
  // Appends the current tail; fails with the context's error when the
  // context is already done.
  Result<void> Bytes(const Context& ctx, std::string* buffer) const;
  size_t Capacity() const { return capacity_; }

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::string buff_;
};

// Shared state of a logger and its views: level, encoder, outputs.
struct LogCore;

class TrovirLogger {
 public:
  explicit TrovirLogger(std::shared_ptr<LogCore> core) : core_(std::move(core)) {}

  void Debug(std::string_view msg) const { Emit(LogLevel::kDebug, kKeep, msg); }
  template <typename... A>
  void Debugf(std::string_view format, const A&... args) const {
    EmitF(LogLevel::kDebug, kKeep, format, args...);
  }
  // A text is logged unchanged, an error by its message with its control
  // bytes escaped (a value, as in the f-forms); anything else logs nothing.
  void Error(std::string_view msg) const { Emit(LogLevel::kError, kKeep, msg); }
  void Error(const char* msg) const { Emit(LogLevel::kError, kKeep, msg ? msg : ""); }
  // Without it a std::string would take the template below and vanish.
  void Error(const std::string& msg) const { Emit(LogLevel::kError, kKeep, msg); }
  void Error(const rv::Error& err) const {
    Emit(LogLevel::kError, kKeep, EscapeControls(err.Message()));
  }
  template <typename T>
  void Error(const T&) const {}
  template <typename... A>
  void Errorf(std::string_view format, const A&... args) const {
    EmitF(LogLevel::kError, kStrictFatal, format, args...);
  }
  // A view over the same outputs that drops Info, Infof, Warn, Warnf and
  // Tracef; never strict.
  TrovirLogger ErrorsOnlyView() const;
  template <typename... A>
  void Eventf(const Context&, std::string_view format, const A&... args) const {
    if (IsDebugLevel()) EmitF(LogLevel::kDebug, kKeep, format, args...);
  }
  [[noreturn]] void Fatal(std::string_view msg) const;
  template <typename... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) const {
    Fatal(Message(format, args...));
  }
  void Info(std::string_view msg) const { Emit(LogLevel::kInfo, kDropped, msg); }
  template <typename... A>
  void Infof(std::string_view format, const A&... args) const {
    EmitF(LogLevel::kInfo, kDropped, format, args...);
  }
  bool IsDebugLevel() const;
  bool IsTracingEnabled(const Context&) const { return IsDebugLevel(); }
  void OnDebug(const std::function<void()>& fn) const;
  // Logs, then throws LogPanic with the message.
  [[noreturn]] void Panic(std::string_view msg) const;
  template <typename... A>
  [[noreturn]] void Panicf(std::string_view format, const A&... args) const {
    Panic(Message(format, args...));
  }
  void SetStrictMode(bool on) { strict_mode_ = on; }
  void Trace(std::string_view msg) const { Emit(LogLevel::kDebug, kKeep, msg); }
  template <typename... A>
  void Tracef(std::string_view format, const A&... args) const {
    EmitF(LogLevel::kDebug, kDropped, format, args...);
  }
  void Warn(std::string_view msg) const { Emit(LogLevel::kWarn, kDropped | kStrictFatal, msg); }
  template <typename... A>
  void Warnf(std::string_view format, const A&... args) const {
    EmitF(LogLevel::kWarn, kDropped | kStrictFatal, format, args...);
  }

  // The message of an f-form: without values the format unchanged; with a
  // format the values formatted into it; with an empty format the values
  // one after another. The texts of the values (texts, error messages) have
  // their control bytes escaped, so that a value from a server or a file
  // cannot end the entry and forge one of its own; the format keeps its own
  // line feeds. A multi-line record built on purpose goes through the forms
  // that take a finished text (Debug, Info, ...).
  template <typename... A>
  static std::string Message(std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return std::string(format);
    } else {
      const FmtValue values[] = {ToFmt(args)...};
      return format.empty() ? SprintValues(values, ArgText::kEscaped)
                            : FormatValues(format, values, nullptr, ArgText::kEscaped);
    }
  }

 private:
  // How errors-only and strict mode treat an operation.
  enum : unsigned { kKeep = 0, kDropped = 1, kStrictFatal = 2 };

  bool Enabled(LogLevel level) const;
  // Applies errors-only and strict mode; false when the entry is dropped.
  bool Admit(LogLevel* level, unsigned rules) const;
  void Emit(LogLevel level, unsigned rules, std::string_view msg) const;
  template <typename... A>
  void EmitF(LogLevel level, unsigned rules, std::string_view format, const A&... args) const {
    if (!Admit(&level, rules)) return;
    Write(level, Message(format, args...));
  }
  // Writes an admitted entry; the fatal level then ends the process.
  void Write(LogLevel level, std::string_view msg) const;

  std::shared_ptr<LogCore> core_;
  bool errors_only_ = false;
  bool strict_mode_ = false;
};

// Sets up the process logger from the configuration (see LoggerConfiguration)
// and, unless help_mode, logs notice_format (in the interface language; it
// takes the path) at the info level. A log file that can be neither created
// nor opened ends the process.
void SetupLogger(const LoggerConfiguration& configuration,
                 std::string_view notice_format = "Log file location %v");
// Builds a logger over explicit outputs without touching the process state
// (tests, and outputs the process logger is made of).
TrovirLogger NewLogger(const LoggerConfiguration& configuration,
                       std::vector<std::shared_ptr<LogSink>> outputs);

// The process logger: the bootstrap logger on standard error until
// SetupLogger has run.
TrovirLogger& GlobalLogger();

// An Error of kind kFatal with the message the f-forms log for the same
// operands. A function below the command line returns it where the run
// cannot go on; the command line passes its message to Fatal.
template <typename... A>
Error FatalErrorf(std::string_view format, const A&... args) {
  return Error(TrovirLogger::Message(format, args...), ErrorKind::kFatal);
}
// The configuration SetupLogger stored, log_file set to the path used.
const LoggerConfiguration& StoredLoggerConfiguration();

// The default log file path for a module at the current local date.
std::string DefaultLogFilePath(std::string_view module);
// "YYYY-MM-DDTHH:MM:SS.mmm" local time and "Z" or "+HHMM".
std::string LogTimeNow();
// "YYYY/MM/DD HH:MM:SS " in local time: the prefix of the lines the process
// writes to standard error outside the process logger.
std::string StderrLinePrefix();
// A line written outside the process logger: StderrLinePrefix(), the
// message, and a line feed unless it ends with one; one write to standard
// error, best effort (a failure has nowhere to go).
void WriteStderrLine(std::string_view message);

}  // namespace rv
