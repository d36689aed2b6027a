/*
 * Connects the served marker records to JSON: each type's read and write forwards to the generic
 * key-table routines, so the header's tables decide the keys, their order and which keys are left
 * out when empty.
 */
#include "formats/rest/markers.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const MarkerLocation& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, MarkerLocation* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const TraceEntry& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, TraceEntry* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const Trace& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, Trace* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const Marker& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, Marker* v) { ReadKeys(r, v); }

// Both directions go through the table whose "traces" row hides the embedded marker's list.
void WriteFields(FieldWriter& w, const MarkerWithTrace& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, MarkerWithTrace* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const MarkerTrace& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, MarkerTrace* v) { ReadKeys(r, v); }

}  // namespace rv::formats
