/*
 * Implements the review predicates and interning, and treats a null review as absent. IsEmpty
 * builds on IsUndecided, and Match builds on IsEmpty, so changing a default word affects all
 * three. IsValid checks each field against its vocabulary array by exact, case-sensitive
 * comparison.
 */
#include "server/rest/review_ops.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/intern.h"

namespace rv::formats {
namespace {

template <size_t N>
bool EmptyOrIn(const std::string& value, const std::array<std::string_view, N>& words) {
  // An empty text passes without a search; any other text needs an exact match in the array.
  return value.empty() || std::ranges::find(words, value) != words.end();
}

void InternText(std::string* text) { *text = *rv::Intern(*text); }

}  // namespace

namespace review {

void Intern(Review* review) {
  if (review == nullptr) return;
  InternText(&review->status);
  InternText(&review->action);
  InternText(&review->severity);
  InternText(&review->created_by);
}

bool IsUndecided(const Review* review) {
  return review == nullptr || review->status.empty() || review->status == kUndecided;
}

bool IsEmpty(const Review* review) {
  if (review == nullptr) return true;
  return IsUndecided(review) && (review->action.empty() || review->action == kUndecided) &&
         (review->severity.empty() || review->severity == kUnspecified);
}

bool Match(const Review* a, const Review* b) {
  if (a == nullptr || b == nullptr) return false;
  if (IsEmpty(a) && IsEmpty(b)) return true;
  return a->status == b->status;
}

bool IsValid(const Review* review) {
  if (review == nullptr) return false;
  return EmptyOrIn(review->action, kReviewActions) && EmptyOrIn(review->status, kReviewStatuses) &&
         EmptyOrIn(review->severity, kReviewSeverities);
}

}  // namespace review
}  // namespace rv::formats
