/*
 * Connects the owning full warning record and its trace and location parts to JSON, each read and
 * write forwarding to the generic key-table routines.
 */
#include "formats/rest/marker_full.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const MarkerFull::Location& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, MarkerFull::Location* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const MarkerFull::Trace& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, MarkerFull::Trace* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const MarkerFull& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, MarkerFull* v) { ReadKeys(r, v); }

}  // namespace rv::formats
