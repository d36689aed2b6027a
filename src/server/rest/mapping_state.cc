/*
 * Builds the mapping state once on first use and never frees it, putting one token into each token
 * queue; MappingStartUp only forces that build.
 */
#include "server/rest/mapping_state.h"

namespace rv::formats {

MappingState& MappingModule() {
  static MappingState* state = [] {
    auto* s = new MappingState;
    for (auto& queue : s->tokens) queue.TrySend(std::monostate{});
    return s;
  }();
  return *state;
}

}  // namespace rv::formats

namespace rv::server_rest {

void MappingStartUp() { (void)formats::MappingModule(); }

}  // namespace rv::server_rest
