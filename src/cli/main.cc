#include <string>
#include <vector>

#include "base/interrupts.h"
#include "base/logger.h"
#include "base/release_at_exit.h"
#include "base/start_descriptors.h"
#include "cli/app.h"

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard stream must not be
  // taken over by the log file or a result.
  rv::RecordInheritedAndOpenStandardDescriptors();
  // Before any thread starts: an interrupt is taken on a thread of its own
  // that removes the files the run was still writing.
  rv::TakeInterruptsOnOneThread();
  rv::EnableReleaseAtExit();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return rv::cli::RunMain(args);
  } catch (const rv::LogPanic& p) {
    // The panic level ends the process outside the HTML renderer.
    rv::WriteStderrLine("panic: " + p.Message());
    return 2;
  }
}
