/*
 * Builds the matcher state once on first use and never frees it; MatcherStartUp only forces that
 * build.
 */
#include "server/rest/matcher_state.h"

namespace rv::formats {

MatcherState& MatcherModule() {
  static MatcherState* state = new MatcherState;
  return *state;
}

}  // namespace rv::formats

namespace rv::server_rest {

void MatcherStartUp() { (void)formats::MatcherModule(); }

}  // namespace rv::server_rest
