// Checks of loaded review lists: empty and repeated invariants, empty and
// repeated comments, markup words outside the vocabulary.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/flag_set.h"
#include "engine/review_matcher.h"

namespace rv::engine {

// The optional checks of Validate.
enum class ValidateFlag : uint8_t {
  kInvariants,  // reports an invariant already seen at an earlier index
  kComments,    // reports empty comments and comments repeating a text of the same review
};
using ValidateFlags = FlagSet<ValidateFlag>;
inline constexpr ValidateFlags kValidateAll = {ValidateFlag::kInvariants, ValidateFlag::kComments};

// Checks every review in list order and returns one error joining every
// problem found, in the order found (split with Error::Parts()), or no error
// for a clean list. Whatever the flags, an empty invariant is reported
// ("empty invariant at index %v") and ends the checks of that review, and the
// status, severity and action of present review data are checked against
// their vocabularies (an empty word passes). Changes nothing; ctx is not
// consulted, the work is bounded by the list.
Result<void> Validate(const Context& ctx, const ReviewList& reviews, ValidateFlags flags);

}  // namespace rv::engine
