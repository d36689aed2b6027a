// Routes the process logger into a string sink for a test's lifetime, so a
// test can read what was logged.
#pragma once

#include <memory>
#include <string>

#include "base/logger.h"

namespace rv::test_support {

class CapturedLog {
 public:
  CapturedLog() : saved_(GlobalLogger()) { GlobalLogger() = NewLogger({}, {sink_}); }
  ~CapturedLog() { GlobalLogger() = saved_; }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string Text() const { return sink_->Text(); }

 private:
  std::shared_ptr<StringLogSink> sink_ = std::make_shared<StringLogSink>();
  TrovirLogger saved_;
};

}  // namespace rv::test_support
