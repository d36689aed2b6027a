/*
 * Each overload links one review-model record to the generic key writer and reader by forwarding
 * to WriteKeys or ReadKeys. Key names, order and omission rules therefore come from that type's
 * kJsonKeys table in review_model.h. Review and Comment recurse into each other through those
 * tables.
 */
#include "formats/rest/review_model.h"

namespace rv::formats {

void WriteFields(FieldWriter& w, const FetchContext& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, FetchContext* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const ReviewSource& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, ReviewSource* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const CommentHistoryItem& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, CommentHistoryItem* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const Review& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, Review* v) { ReadKeys(r, v); }

void WriteFields(FieldWriter& w, const Comment& v) { WriteKeys(w, v); }

void ReadFields(FieldReader& r, Comment* v) { ReadKeys(r, v); }

}  // namespace rv::formats
