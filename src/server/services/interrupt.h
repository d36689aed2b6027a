// The shutdown-handler registry. The tool registers no handler and installs
// no signal handling; only the module-wide logger is used: it writes plain
// lines to standard error until the process logger replaces it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/logger.h"

namespace rv::services {

// A component that takes part in an orderly shutdown.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::string Name() const = 0;
  virtual int Priority() const = 0;
  virtual Result<void> Stop() = 0;
};

// The module's logger: messages already formatted by the f-forms below. As
// with the process logger, a message logged without values keeps its format
// unchanged ("100%%" stays "100%%").
class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void Log(LogLevel level, const std::string& message) = 0;

  template <typename... A>
  void Debugf(std::string_view format, const A&... args) {
    Log(LogLevel::kDebug, Message(format, args...));
  }
  template <typename... A>
  void Errorf(std::string_view format, const A&... args) {
    Log(LogLevel::kError, Message(format, args...));
  }
  template <typename... A>
  void Infof(std::string_view format, const A&... args) {
    Log(LogLevel::kInfo, Message(format, args...));
  }
  template <typename... A>
  void Warnf(std::string_view format, const A&... args) {
    Log(LogLevel::kWarn, Message(format, args...));
  }

 private:
  template <typename... A>
  static std::string Message(std::string_view format, const A&... args) {
    return TrovirLogger::Message(format, args...);
  }
};

// Writes "DEBUG:", "ERROR:", "INFO:" or "WARN:" directly followed by the
// message as one dated line on standard error.
class DefaultLogger final : public ILogger {
 public:
  void Log(LogLevel level, const std::string& message) override;
};

// Routes the module's messages to a process logger.
class ProcessLogger final : public ILogger {
 public:
  explicit ProcessLogger(TrovirLogger logger) : logger_(std::move(logger)) {}
  void Log(LogLevel level, const std::string& message) override;

 private:
  TrovirLogger logger_;
};

// Creates the module state: the default logger, an empty handler list and
// the signal queue.
void InterruptStartUp();
// The queue the server's shutdown reads signals from, with room for one.
// The tool installs no signal handling, so nothing is ever put in it.
Channel<int>& SignalQueue();
ILogger& InterruptLogger();
// Called by the command line's before-hook once the process logger exists.
void SetInterruptLogger(std::unique_ptr<ILogger> logger);

}  // namespace rv::services
