#include "server/rest/matcher_state.h"

namespace rv::formats {

MatcherState& MatcherModule() {
  static MatcherState* state = new MatcherState;
  return *state;
}

void WriteFields(FieldWriter& w, const InvRelationRequest& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, InvRelationRequest* v) { ReadKeys(r, v); }

}  // namespace rv::formats

namespace rv::server_rest {

void MatcherStartUp() { (void)formats::MatcherModule(); }

}  // namespace rv::server_rest
