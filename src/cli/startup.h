// The modules' start-up steps, run before the command line is read, in this
// order. Each step only builds its module's state; what a step reports goes
// to standard error (the process logger does not exist yet), and a help
// catalogue that cannot be decoded ends the process with status 1.
#pragma once

#include <span>
#include <string_view>

namespace rv::cli {

struct StartUpStep {
  std::string_view name;
  void (*run)();
};

// The steps in the order they run.
std::span<const StartUpStep> StartUpSteps();
// Runs every step once, in order.
void RunStartUpSteps();

}  // namespace rv::cli
