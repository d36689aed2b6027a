// Routes the process logger into a string sink for a test's lifetime, so a
// test can read what was logged, and splits what was logged into messages.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The messages of a captured log, one per entry, without time and level.
inline std::vector<std::string> LogMessages(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    const size_t tab = line.rfind('\t');
    out.emplace_back(tab == std::string_view::npos ? line : line.substr(tab + 1));
    start = end + 1;
  }
  return out;
}

}  // namespace rv::test_support
