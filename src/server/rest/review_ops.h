// Operations on the REST review record, checked against the markup
// vocabulary (formats/markup_vocabulary.h). An absent review is a null
// pointer. The operations live in namespace review (review::Match) so that
// they do not hide the record types of the same names.
#pragma once

#include "formats/markup_vocabulary.h"
#include "formats/rest/review_model.h"

namespace rv::formats {
namespace review {

// Passes status, action, severity and created-by through the process-wide
// text pool. The record holds its texts by value, so the result is equal
// texts and no storage is shared with the pool. A null review is left alone.
void Intern(Review* review);

// True for a null review and for a status that is empty or "Undecided".
bool IsUndecided(const Review* review);

// True for a null review, and when status and action are each empty or
// "Undecided" and severity is empty or "Unspecified".
bool IsEmpty(const Review* review);

// False when either review is null; true when both are empty (IsEmpty);
// otherwise whether the statuses are equal. Severity and action are not
// compared.
bool Match(const Review* a, const Review* b);

// False for a null review; otherwise whether each non-empty status, action
// and severity is exactly a word of its vocabulary.
bool IsValid(const Review* review);

}  // namespace review
}  // namespace rv::formats
