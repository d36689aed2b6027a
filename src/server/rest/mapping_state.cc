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

void WriteFields(FieldWriter& w, const JournalEntry& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, JournalEntry* v) { ReadKeys(r, v); }

}  // namespace rv::formats

namespace rv::server_rest {

void MappingStartUp() { (void)formats::MappingModule(); }

}  // namespace rv::server_rest
