#include "server/rest/matcher_state.h"

namespace rv::formats {

MatcherState& MatcherModule() {
  static MatcherState* state = new MatcherState;
  return *state;
}

void WriteFields(FieldWriter& w, const InvRelationRequest& v) {
  w.Always("scope", v.scope);
  w.Always("scope_id", v.scope_id);
  w.Always("relations", v.relations);
}

void ReadFields(FieldReader& r, InvRelationRequest* v) {
  r.Get("scope", &v->scope);
  r.Get("scope_id", &v->scope_id);
  r.Get("relations", &v->relations);
}

}  // namespace rv::formats

namespace rv::server_rest {

void MatcherStartUp() { (void)formats::MatcherModule(); }

}  // namespace rv::server_rest
