/*
 * Repairs review lists in three ways: keeping one review per invariant, dropping repeated comments
 * inside each review, and ordering reviews by checker location. The invariant fix builds new kept
 * and removed lists and leaves the input list as it is, while the comment fix edits the reviews
 * the list points to.
 */
#include "engine/repair.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_set>

namespace rv::engine {
namespace {

// The sort key of AutoFixDuplicateInvariants.
auto InvariantKey(const proto::Review& r) {
  // Reviews without data sort first and earlier timestamps before later ones, so the newest review
  // with data ends each invariant's run; for one invariant with no data, 5s and 9s, the 9s one
  // comes last.
  const bool has_data = r.has_review_data();
  int64_t seconds = 0;
  int32_t nanos = 0;
  if (has_data && r.review_data().has_create_ts()) {
    seconds = r.review_data().create_ts().seconds();
    nanos = r.review_data().create_ts().nanos();
  }
  return std::make_tuple(std::string_view(r.invariant()), has_data, seconds, nanos);
}

// A review with no first location is keyed by empty strings.
auto CheckerKey(const proto::Review& r) {
  static const proto::Review::Location kNone;
  const proto::Review::Location* first = First(r.locations());
  const proto::Review::Location& l = first ? *first : kNone;
  return std::make_tuple(std::string_view(l.warnclass()), std::string_view(l.file()),
                         std::string_view(l.mtid()), std::string_view(r.invariant()));
}

}  // namespace

InvariantFix AutoFixDuplicateInvariants(const ReviewList& reviews) {
  InvariantFix fix;
  {
    std::unordered_set<std::string_view> seen;
    bool repeated = false;
    for (const ReviewPtr& r : reviews) {
      if (!seen.insert(r->invariant()).second) {
        repeated = true;
        break;
      }
    }
    // With no repeat the input order stands; otherwise kept comes out in sorted order.
    if (!repeated) {
      fix.kept = reviews;
      return fix;
    }
  }
  ReviewList sorted = reviews;
  std::stable_sort(sorted.begin(), sorted.end(), [](const ReviewPtr& a, const ReviewPtr& b) {
    return InvariantKey(*a) < InvariantKey(*b);
  });
  fix.kept.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Only the last review of each equal-invariant run is kept; the others go to removed.
    const bool last_of_run =
        i + 1 == sorted.size() || sorted[i + 1]->invariant() != sorted[i]->invariant();
    (last_of_run ? fix.kept : fix.removed).push_back(sorted[i]);
  }
  return fix;
}

// Returns how many repeated non-empty comments were dropped across all reviews.
uint64_t AutoFixDuplicateComments(const ReviewList& reviews) {
  uint64_t repeats = 0;
  for (const ReviewPtr& r : reviews) {
    auto* comments = r->mutable_comments();
    if (comments->empty()) continue;
    std::unordered_set<std::string> texts;
    int kept = 0;
    for (int j = 0; j < comments->size(); ++j) {
      const std::string& text = comments->Get(j).text();
      // Empty texts are neither kept nor counted, so the trim below deletes them too.
      if (text.empty()) continue;
      if (!texts.insert(text).second) {
        ++repeats;
        continue;
      }
      // Moves the kept comment forward; the dropped ones collect at the end.
      if (kept != j) comments->SwapElements(kept, j);
      ++kept;
    }
    comments->DeleteSubrange(kept, comments->size() - kept);
  }
  return repeats;
}

bool CheckerLess(const proto::Review& a, const proto::Review& b) {
  return CheckerKey(a) < CheckerKey(b);
}

void OrderByChecker(ReviewList& reviews) {
  std::stable_sort(reviews.begin(), reviews.end(),
                   [](const ReviewPtr& a, const ReviewPtr& b) { return CheckerLess(*a, *b); });
}

}  // namespace rv::engine
