/*
 * Builds a leveled logger that encodes each entry once, as JSON or tab-separated text, and hands
 * the same bytes to every output in turn. A shared LogCore holds the settings and outputs; each
 * TrovirLogger is a view onto one core, so an errors-only view shares its outputs. SetupLogger
 * opens the log file, picks the outputs, and replaces the global logger that GlobalLogger returns.
 * A LastNWriter can join the outputs to keep only the newest bytes in memory, for Bytes to hand
 * out later. LogTimeNow and the stderr helpers give the timestamps used on every path.
 */
#include "base/logger.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/ascii.h"
#include "base/env.h"
#include "base/io.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace rv {

// State shared by a logger and its views. Entries below min_level are dropped, and json picks the
// JSON encoding when the configured format equals "json" in any case.
struct LogCore {
  LoggerConfiguration config;
  LogLevel min_level = LogLevel::kInfo;
  bool json = false;
  std::vector<std::shared_ptr<LogSink>> outputs;
  // Per output, whether a failed write of it has been told on standard
  // error: a full disk fails every entry, and one line says so.
  std::vector<std::atomic<bool>> write_error_told;
};

namespace {

// Both the default and the upper bound of a tail's capacity, in bytes.
constexpr size_t kTailMax = 1048576;

// Writes entries to one descriptor, closing it on destruction only when owned; standard error is
// held unowned, so it stays open.
class FdSink final : public LogSink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  Result<void> Write(std::string_view entry) override { return WriteAll(fd_, entry); }

 private:
  int fd_;
  bool owned_;
};

// Each entry first to the tail, then to the second output.
class TeeSink final : public LogSink {
 public:
  TeeSink(std::shared_ptr<LogSink> first, std::shared_ptr<LogSink> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  // Both outputs are written even when the first fails; the result is the first failure, else
  // whatever the second returned.
  Result<void> Write(std::string_view entry) override {
    auto a = first_->Write(entry);
    auto b = second_->Write(entry);
    return a ? b : a;
  }

 private:
  std::shared_ptr<LogSink> first_, second_;
};

// The level's integer value indexes the tables, so 0 is debug and 5 is fatal; upper-case names are
// used in debug mode.
const char* LevelName(LogLevel level, bool upper) {
  static constexpr const char* kLower[] = {"debug", "info", "warn", "error", "panic", "fatal"};
  static constexpr const char* kUpper[] = {"DEBUG", "INFO", "WARN", "ERROR", "PANIC", "FATAL"};
  return (upper ? kUpper : kLower)[static_cast<int>(level)];
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8::Decode(s, i, &r);
    // Decode reports an invalid byte as the error rune with length 1, so each bad byte gives one
    // replacement and the walk moves on by one.
    if (r == utf8::kRuneError && len == 1) {
      out += "\\ufffd";  // invalid UTF-8 must not break the line
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string StackText() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // When symbol lookup fails, names is null and each frame prints as "?".
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // Skip the frames of the logger itself.
  for (int i = 3; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names ? names[i] : "?";
  }
  std::free(names);
  return out;
}

// Debug mode uses the short keys L, T, M and S with upper-case levels, and attaches a stack to
// warn and above. A normal JSON entry looks like {"level":"info","ts":"...","msg":"..."}.
std::string Encode(const LogCore& core, LogLevel level, std::string_view msg) {
  const bool debug = core.config.debug;
  const std::string stack = debug && level >= LogLevel::kWarn ? StackText() : std::string();
  const std::string ts = LogTimeNow();
  std::string out;
  out.reserve(msg.size() + 64 + stack.size());
  if (core.json) {
    out += debug ? "{\"L\":" : "{\"level\":";
    AppendJsonString(out, LevelName(level, debug));
    out += debug ? ",\"T\":" : ",\"ts\":";
    AppendJsonString(out, ts);
    out += debug ? ",\"M\":" : ",\"msg\":";
    AppendJsonString(out, msg);
    if (!stack.empty()) {
      out += debug ? ",\"S\":" : ",\"stacktrace\":";
      AppendJsonString(out, stack);
    }
    out += "}\n";
    return out;
  }
  // The text form is timestamp, tab, level, tab, message, then any stack on the following lines.
  out += ts;
  out += '\t';
  out += LevelName(level, debug);
  out += '\t';
  out += msg;
  if (!stack.empty()) {
    out += '\n';
    out += stack;
  }
  out += '\n';
  return out;
}

std::shared_ptr<LogCore> MakeCore(const LoggerConfiguration& config,
                                  std::vector<std::shared_ptr<LogSink>> outputs) {
  auto core = std::make_shared<LogCore>();
  core->config = config;
  core->min_level = config.debug ? LogLevel::kDebug : LogLevel::kInfo;
  core->json = ascii::EqualFold(config.format, "json");
  core->outputs = std::move(outputs);
  // Atomics cannot be copied, so the flags are built by count, one per output, each starting
  // false.
  core->write_error_told = std::vector<std::atomic<bool>>(core->outputs.size());
  return core;
}

// The first call makes a logger that writes to descriptor 2. The heap object is never deleted, so
// it stays usable while statics are destroyed.
TrovirLogger*& GlobalSlot() {
  static TrovirLogger* logger =
      new TrovirLogger(MakeCore(LoggerConfiguration{}, {std::make_shared<FdSink>(2, false)}));
  return logger;
}

LoggerConfiguration& StoredConfiguration() {
  static LoggerConfiguration* config = new LoggerConfiguration;
  return *config;
}

std::shared_ptr<LastNWriter>& TailWriter() {
  static std::shared_ptr<LastNWriter>* tail = new std::shared_ptr<LastNWriter>;
  return *tail;
}

// Exits through Die with status 2, so a log that cannot be opened stops the run before anything is
// logged.
[[noreturn]] void Abort(std::string_view message) { Die("panic: " + std::string(message), 2); }

// The default file lies in a shared folder under a name anyone can tell:
// refuse links and files of other users, and never truncate what is there.
// It is opened without waiting, so that a FIFO planted at the name is
// refused at once, not left to hold the run at its start until someone
// opens it for reading.
Result<int> OpenDefaultLogFile(const std::string& path) {
  struct stat st;
  // A name that lstat does not find is created exclusively without following links. EEXIST means
  // the name appeared in between, and that file is then judged as an existing one.
  if (::lstat(path.c_str(), &st) != 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST)
      return Fail(Errorf("failed to create log file: %w",
                         Errorf("open %s: %s", path, std::strerror(errno))));
  }
  const auto refused = [&](int errno_value) {
    return Fail(Errorf("failed to open log file for append: %w",
                       Errorf("open %s: %s", path, std::strerror(errno_value))));
  };
  const auto not_own = [&] {
    return Fail(Errorf("failed to open log file for append: %w",
                       Errorf("open %s: not a regular file owned by the current user", path)));
  };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Without waiting, a FIFO that no one reads (or a socket) does not open.
  if (!fd.Valid()) return errno == ENXIO ? not_own() : refused(errno);
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return not_own();
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  // Blocking is restored, so later writes wait rather than fail with EAGAIN.
  if (flags == -1 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return refused(errno);
  return fd.Release();
}

// A file the user named is opened as named: links and devices work.
Result<int> OpenNamedLogFile(const std::string& path) {
  struct stat st;
  // The earlier stat serves only to choose between the "create" and "append" wording of a failure.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  const Error cause = Errorf("open %s: %s", path, std::strerror(errno));
  if (!exists) return Fail(Errorf("failed to create log file: %w", cause));
  return Fail(Errorf("failed to open log file for append: %w", cause));
}

}  // namespace

LastNWriter::LastNWriter(int64_t capacity) {
  // A negative capacity reads TROVIR_TAIL_LOG_SIZE. "2048" gives 2048, and "5000000" is capped at
  // 1048576. A value that is empty, signed, non-numeric or beyond 32 bits gives 1048576 and is
  // written back to the environment.
  if (capacity < 0) {
    const std::string env = GetEnv("TROVIR_TAIL_LOG_SIZE").value_or("");
    const char* const end = env.data() + env.size();
    uint32_t v = 0;
    const bool ok = !env.empty() && std::from_chars(env.data(), end, v).ptr == end &&
                    env[0] != '+' && env[0] != '-';
    if (!ok) {
      ::setenv("TROVIR_TAIL_LOG_SIZE", "1048576", 1);
      capacity = kTailMax;
    } else {
      capacity = std::min<uint64_t>(v, kTailMax);
    }
  }
  capacity_ = static_cast<size_t>(capacity);
  buff_.reserve(capacity_);
}

// Keeps the newest capacity_ bytes. With capacity 10 and 8 held, a 5-byte write drops the oldest 3
// and then appends. A 12-byte write keeps only its last 10 bytes.
Result<void> LastNWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data.size() >= capacity_) {
    buff_.assign(data.substr(data.size() - capacity_));
    return {};
  }
  const size_t keep = capacity_ - data.size();
  if (buff_.size() > keep) buff_.erase(0, buff_.size() - keep);
  buff_.append(data);
  return {};
}

// A cancelled context fails before the lock is taken. The tail is appended to the caller's buffer,
// not written over it.
Result<void> LastNWriter::Bytes(const Context& ctx, std::string* buffer) const {
  if (auto err = ctx.Err()) return Fail(*err);
  std::lock_guard lock(mu_);
  buffer->append(buff_);
  return {};
}

bool TrovirLogger::Enabled(LogLevel level) const { return level >= core_->min_level; }

// An errors-only view drops entries marked kDropped, and strict mode raises kStrictFatal entries
// to fatal, which Write then ends the process on.
bool TrovirLogger::Admit(LogLevel* level, unsigned rules) const {
  if (errors_only_ && (rules & kDropped)) return false;
  if (strict_mode_ && (rules & kStrictFatal)) *level = LogLevel::kFatal;
  return Enabled(*level);
}

void TrovirLogger::Emit(LogLevel level, unsigned rules, std::string_view msg) const {
  if (!Admit(&level, rules)) return;
  Write(level, msg);
}

void TrovirLogger::Write(LogLevel level, std::string_view msg) const {
  const std::string entry = Encode(*core_, level, msg);
  for (size_t i = 0; i < core_->outputs.size(); ++i) {
    // Each output reports only its first failure on standard error; later failures of the same
    // output stay silent.
    if (auto r = core_->outputs[i]->Write(entry); !r && !core_->write_error_told[i].exchange(true))
      // Best effort: standard error is the last place left to tell.
      (void)WriteLine(STDERR_FILENO, LogTimeNow() + " write error: " + r.error().Message());
  }
  // _exit runs after every output is written and skips exit handlers and stdio flushing.
  if (level == LogLevel::kFatal) ::_exit(1);
}

TrovirLogger TrovirLogger::ErrorsOnlyView() const {
  TrovirLogger view(core_);
  view.errors_only_ = true;
  return view;
}

void TrovirLogger::Fatal(std::string_view msg) const {
  Write(LogLevel::kFatal, msg);
  ::_exit(1);  // not reached
}

void TrovirLogger::Panic(std::string_view msg) const {
  Write(LogLevel::kPanic, msg);
  throw LogPanic(std::string(msg));
}

bool TrovirLogger::IsDebugLevel() const { return core_->config.debug; }

// Runs fn only when debug is configured, because only then is the minimum level debug.
void TrovirLogger::OnDebug(const std::function<void()>& fn) const {
  if (core_->min_level == LogLevel::kDebug) fn();
}

TrovirLogger NewLogger(const LoggerConfiguration& configuration,
                       std::vector<std::shared_ptr<LogSink>> outputs) {
  return TrovirLogger(MakeCore(configuration, std::move(outputs)));
}

void SetupLogger(const LoggerConfiguration& configuration, std::string_view notice_format) {
  LoggerConfiguration config = configuration;
  const bool by_default = config.log_file.empty();
  const std::string path = by_default ? DefaultLogFilePath(config.module) : config.log_file;
  // The tail writer is made once and kept across later setups, so its contents survive a second
  // SetupLogger.
  if (config.with_tail_logger && !TailWriter()) TailWriter() = std::make_shared<LastNWriter>(-1);

  auto fd = by_default ? OpenDefaultLogFile(path) : OpenNamedLogFile(path);
  if (!fd) Abort(fd.error().Message());
  auto file = std::make_shared<FdSink>(*fd, true);
  // The banner is written only for the default text format.
  if (config.format.empty()) {
    // Best effort: a log whose banner cannot be written fails on its entries.
    (void)WriteAll(*fd, "\n\t\tNEW LOG STARTED AT " + LogTimeNow() + "\n\n");
  }
  std::vector<std::shared_ptr<LogSink>> outputs = {file};
  auto stderr_sink = std::make_shared<FdSink>(2, false);
  // The file is always an output. Standard error follows unless no_echo is set, going through the
  // tail when there is one, and the tail stands alone when echo is off.
  if (!config.no_echo) {
    if (config.with_tail_logger) {
      outputs.push_back(std::make_shared<TeeSink>(TailWriter(), stderr_sink));
    } else {
      outputs.push_back(stderr_sink);
    }
  } else if (config.with_tail_logger) {
    outputs.push_back(TailWriter());
  }
  // The stored configuration records the resolved path, so readers see the default file's real
  // name.
  config.log_file = path;
  StoredConfiguration() = config;
  *GlobalSlot() = NewLogger(config, std::move(outputs));
  if (!config.help_mode) GlobalLogger().Infof(notice_format, path);
}

TrovirLogger& GlobalLogger() { return *GlobalSlot(); }

const LoggerConfiguration& StoredLoggerConfiguration() { return StoredConfiguration(); }

// With TMPDIR unset, module empty and user id 1000, this gives /tmp/trovir-1000-YYYY-MM-DD.log,
// dated in local time. The real user id keeps users' names apart.
std::string DefaultLogFilePath(std::string_view module) {
  std::string folder = GetEnv("TMPDIR").value_or("");
  if (folder.empty()) folder = "/tmp";
  const std::time_t now = std::time(nullptr);
  std::tm local;
  ::localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  const std::string name =
      Format("%v-%v-%v.log", module.empty() ? "trovir" : module, ::getuid(), date);
  return CleanPath(folder + "/" + name);
}

// Local time with milliseconds and the zone offset. An offset of 19800 seconds gives +0530
// (19800/3600 = 5, 19800/60 % 60 = 30), -18000 gives -0500, and 0 gives Z.
std::string LogTimeNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local;
  ::localtime_r(&ts.tv_sec, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  n += std::snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000);
  const long off = local.tm_gmtoff;
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    n += std::snprintf(buf + n, sizeof buf - n, "%c%02ld%02ld", off < 0 ? '-' : '+', a / 3600,
                       a / 60 % 60);
  }
  return std::string(buf, n);
}

std::string StderrLinePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  ::localtime_r(&now, &local);
  char prefix[32];
  // A "YYYY/MM/DD HH:MM:SS " prefix in local time, with no fractions of a second.
  const size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(prefix, n);
}

void WriteStderrLine(std::string_view message) {
  std::string line = StderrLinePrefix();
  line += message;
  // A newline is added only when the message lacks one, so a message that already ends in one is
  // not doubled.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);  // best effort: nowhere left to report
}

}  // namespace rv
