/*
 * Keeps the interrupt module's state in one lazily created, never-freed object: the replaceable
 * logger, a mutex-guarded handler list and a one-slot signal channel. DefaultLogger and
 * ProcessLogger are the two ILogger backends it can hold.
 */
#include "server/services/interrupt.h"

namespace rv::services {
namespace {

struct State {
  std::unique_ptr<ILogger> logger = std::make_unique<DefaultLogger>();
  std::mutex mu;  // guards handlers
  std::vector<std::shared_ptr<Handler>> handlers;
  Channel<int> signals{1};
  State() { handlers.reserve(10); }
};

State& Module() {
  static State* state = new State;
  return *state;
}

}  // namespace

void DefaultLogger::Log(LogLevel level, const std::string& message) {
  // Any level other than debug, error or warn is written as INFO.
  const char* prefix = level == LogLevel::kDebug   ? "DEBUG:"
                       : level == LogLevel::kError ? "ERROR:"
                       : level == LogLevel::kWarn  ? "WARN:"
                                                   : "INFO:";
  WriteStderrLine(prefix + message);
}

void ProcessLogger::Log(LogLevel level, const std::string& message) {
  // The message is formatted already; the f-forms without values keep it.
  switch (level) {
    case LogLevel::kDebug: logger_.Debugf(message); break;
    case LogLevel::kError: logger_.Errorf(message); break;
    case LogLevel::kWarn: logger_.Warnf(message); break;
    default: logger_.Infof(message); break;
  }
}

void InterruptStartUp() { (void)Module(); }
ILogger& InterruptLogger() { return *Module().logger; }
Channel<int>& SignalQueue() { return Module().signals; }
// Destroys the previous logger, so a reference obtained from InterruptLogger before this call must
// not be used after it.
void SetInterruptLogger(std::unique_ptr<ILogger> logger) { Module().logger = std::move(logger); }

}  // namespace rv::services
