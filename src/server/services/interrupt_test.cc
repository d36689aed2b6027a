/*
 * Checks the interrupt logger before and after a process logger is installed, and checks the
 * capacity of the signal queue.
 */
#include "server/services/interrupt.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace rv::services {
namespace {

TEST(InterruptLoggerTest, PlainLinesBeforeTheHookThenTheProcessLogger) {
  InterruptStartUp();
  testing::internal::CaptureStderr();
  InterruptLogger().Infof("ready %v", 1);
  // The expected output has one newline here, so a message that already ends in one gets no
  // second.
  InterruptLogger().Warnf("line already ends\n");
  InterruptLogger().Infof("100%% without values");
  const std::string before = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(RE2::FullMatch(before,
                             R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO:ready 1\n)"
                             R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN:line already ends\n)"
                             R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO:100%% without values\n)"))
      << before;

  auto sink = std::make_shared<StringLogSink>();
  SetInterruptLogger(std::make_unique<ProcessLogger>(NewLogger({}, {sink})));
  // With a value the format is applied and "%%" becomes "%"; the next line, without values, keeps
  // "%%".
  InterruptLogger().Errorf("at %v%%", 5);
  InterruptLogger().Warnf("at 5%%");
  EXPECT_NE(sink->Text().find("\terror\tat 5%\n"), std::string::npos) << sink->Text();
  EXPECT_NE(sink->Text().find("\twarn\tat 5%%\n"), std::string::npos) << sink->Text();
  // Restores the default logger so later tests in the process see plain standard-error lines.
  SetInterruptLogger(std::make_unique<DefaultLogger>());
}

TEST(InterruptModuleTest, SignalQueueHasRoomForOneSignal) {
  InterruptStartUp();
  EXPECT_TRUE(SignalQueue().TrySend(2));
  // The second send fails because the one slot still holds the signal 2.
  EXPECT_FALSE(SignalQueue().TrySend(15));
  EXPECT_EQ(SignalQueue().TryReceive(), 2);
}

}  // namespace
}  // namespace rv::services
