// Repairs of loaded review lists (repeated invariants, empty and repeated
// comments) and the checker order of review lists.
#pragma once

#include <cstdint>

#include "engine/review_matcher.h"
#include "proto/exchange_pub.pb.h"

namespace rv::engine {

struct InvariantFix {
  ReviewList kept;
  ReviewList removed;
};

// Keeps one review per invariant. A list without a repeated invariant comes
// back as it is, in its order, with nothing removed. Otherwise the whole list
// is sorted stably by invariant (bytes), then reviews without review data
// before those with it, then by the review data's create_ts (absent = the
// epoch); of each run of equal invariants the last review is kept (the one
// whose markup was set last; the later one among equals), the others are
// removed. Both lists are in sorted order. The records are shared, not
// copied.
InvariantFix AutoFixDuplicateInvariants(const ReviewList& reviews);

// Drops, in place in the shared records, every comment with an empty text
// and every comment repeating a text of an earlier comment of the same
// review; returns how many were dropped as repeats (empty texts are not
// counted).
uint64_t AutoFixDuplicateComments(const ReviewList& reviews);

// The checker key order: warnClass, file and mtid of the first location
// (three empty texts without a location), compared one after another in
// byte order, then the invariant.
bool CheckerLess(const proto::Review& a, const proto::Review& b);

// Sorts the list by CheckerLess. The sort is stable so that the output is
// the same on every run.
void OrderByChecker(ReviewList& reviews);

// The first element of a list, or nullptr for an empty one.
template <typename List>
const typename List::value_type* First(const List& list) {
  return list.empty() ? nullptr : &*list.begin();
}

}  // namespace rv::engine
