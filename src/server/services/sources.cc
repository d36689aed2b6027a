/*
 * Builds the source module's state once, sizing its two token pools from the processor count and
 * filling both before returning it, so a taker can take a token at once.
 */
#include "server/services/sources.h"

#include <algorithm>

#include "base/parallel.h"

namespace rv::services {
namespace {

void Fill(Channel<std::monostate>& pool) {
  // Sends until TrySend refuses, leaving the pool holding as many tokens as its capacity.
  while (pool.TrySend(std::monostate{})) {
  }
}

}  // namespace

TokenPoolSizes SourcesPoolSizes(int processors) {
  const size_t n = static_cast<size_t>(std::max(processors, 1));
  // Example: 8 processors give small 4 and large 8; 2 give 2 and 2; 0 or a negative count gives 1
  // and 1.
  return {.small = std::min<size_t>(n, 4), .large = n};
}

std::unique_ptr<SourcesState> NewSourcesState(int processors) {
  auto state = std::make_unique<SourcesState>(SourcesPoolSizes(processors));
  Fill(state->small_tokens);
  Fill(state->large_tokens);
  return state;
}

SourcesState& Sources() {
  // The processor count is read only on this first call, so the pool sizes stay fixed for the life
  // of the process.
  static SourcesState* state = NewSourcesState(ProcessorCount()).release();
  return *state;
}

void SourcesStartUp() { (void)Sources(); }

}  // namespace rv::services
