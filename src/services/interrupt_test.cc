/*
 * Checks that the interrupt logger first writes dated plain lines to stderr, then, once replaced,
 * sends its lines through the installed process logger's sink.
 */
#include "services/interrupt.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace rv::services {
namespace {

TEST(InterruptLoggerTest, PlainLinesBeforeTheHookThenTheProcessLogger) {
  InterruptStartUp();
  testing::internal::CaptureStderr();
  InterruptLogger().Infof("ready %v", 1);
  // A line that already ends in a newline gets no second one: the expected output holds a single
  // "\n" after it.
  InterruptLogger().Warnf("line already ends\n");
  const std::string before = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(RE2::FullMatch(before,
                             R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO:ready 1\n)"
                             R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN:line already ends\n)"))
      << before;

  auto sink = std::make_shared<StringLogSink>();
  SetInterruptLogger(std::make_unique<ProcessLogger>(NewLogger({}, {sink})));
  InterruptLogger().Errorf("at %v%%", 5);
  // "%%" gives a literal percent; the sink's line holds the level and the text, each preceded by a
  // tab.
  EXPECT_NE(sink->Text().find("\terror\tat 5%\n"), std::string::npos) << sink->Text();
  // Puts the default logger back so that later tests start from the plain stderr logger.
  SetInterruptLogger(std::make_unique<DefaultLogger>());
}

}  // namespace
}  // namespace rv::services
