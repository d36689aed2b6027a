// The progress task of a replicate or modify run: a thread beside the engine
// that takes the engine's progress pairs and logs the percentage each time
// it has risen by 5 points or more, and "All reviews processed" at the end.
#pragma once

#include <atomic>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/logger.h"
#include "engine/review_matcher.h"

namespace rv::client {

struct ProgressTaskOptions {
  // Take the pairs without logging them (the end is still logged).
  bool drop = false;
  // Where the lines go; the process logger when absent.
  std::optional<TrovirLogger> logger;
};

class ProgressTask {
 public:
  // `percent` is the owning command's formula; its engine must filter the
  // pairs it hands over by the same one (see Percent()).
  explicit ProgressTask(engine::PercentFormula percent, ProgressTaskOptions options = {});
  // Ends the task without its end message when Finish was not called (the
  // engine failed): the thread is joined on every way out.
  ~ProgressTask();
  ProgressTask(const ProgressTask&) = delete;
  ProgressTask& operator=(const ProgressTask&) = delete;

  // The engine's hand-over: returns once the task has taken the pair.
  engine::ProgressHandOver HandOver();
  // The formula the task logs by, for the engine's options.
  engine::PercentFormula Percent() const { return percent_; }
  // Closes the queue and waits until the task has logged its end.
  void Finish();

 private:
  void Run();

  engine::PercentFormula percent_;
  bool drop_;
  std::atomic<bool> abandoned_{false};
  TrovirLogger logger_;
  Channel<engine::Progress> queue_{0};  // a hand-over: the engine waits for the task
  std::thread thread_;
};

}  // namespace rv::client
