// Start-up state of the source module: its queues and two token pools.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"

namespace rv::services {

using TextList = std::vector<std::string>;

struct TokenPoolSizes {
  size_t small = 0;  // the smaller of the processor count and 4
  size_t large = 0;  // the processor count
};
// The pool sizes for a processor count (a count below 1 counts as 1).
TokenPoolSizes SourcesPoolSizes(int processors);

struct SourcesState {
  explicit SourcesState(TokenPoolSizes sizes)
      : small_tokens(sizes.small), large_tokens(sizes.large) {}

  Channel<TextList> lists{16};
  Channel<std::monostate> signals{0};  // hand-over, without buffering
  Channel<TextList> pending{1};
  // Full after start-up: a taker waits only while every token is out.
  Channel<std::monostate> small_tokens;
  Channel<std::monostate> large_tokens;
};

// Builds the state for the given processor count, with both pools full.
std::unique_ptr<SourcesState> NewSourcesState(int processors);

// Builds the module state for ProcessorCount(); later calls do nothing.
void SourcesStartUp();
SourcesState& Sources();

}  // namespace rv::services
