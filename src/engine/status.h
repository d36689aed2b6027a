// The markup tuple of rules and the operation that applies it to a review.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "formats/markup_vocabulary.h"
#include "proto/exchange_pub.pb.h"
#include "rules/environment.h"
#include "rules/value.h"

namespace rv::engine {

// The words of the tuple's status, severity and action, and what a message
// calls one of them: what SetStatus refuses outside them, and what a rule
// that builds a tuple is refused for when it is compiled.
inline constexpr rules::Vocabulary kStatusWords{"status", formats::kReviewStatuses};
inline constexpr rules::Vocabulary kSeverityWords{"severity", formats::kReviewSeverities};
inline constexpr rules::Vocabulary kActionWords{"action", formats::kReviewActions};

// A markup tuple. An empty member leaves that part of the review unchanged.
struct Status {
  std::string status;
  std::string severity;
  std::string action;
  std::string comment;

  friend bool operator==(const Status&, const Status&) = default;
};

// Applies the tuple to the review, member by member in the order status,
// severity, action, comment, skipping empty members:
// - review data is attached first when absent, and stays attached whatever
//   follows;
// - a status, severity or action outside its words (kStatusWords,
//   kSeverityWords, kActionWords) fails with "invalid status %v" (resp.
//   severity, action);
// - a comment that some comment of the review already has as its text fails
//   with "cannot add duplicate comment %v"; a comment in a tuple with an
//   empty status fails with "cannot associate comment with empty status: %v";
//   otherwise the comment {text, review_id = the review's id} is appended.
// A failure stops at its member; the members before it stay applied.
Result<void> SetStatus(proto::Review& review, const Status& status);

// Rule values of the opaque type "Status". `type` is the opaque type the
// environment declared for it.
rules::Value MakeStatusValue(Status status, uint16_t type);
// The tuple of a value made by MakeStatusValue; nullptr when the value holds
// none. Only Status is opaque in the rule environments, so the kind suffices.
const Status* StatusOf(const rules::Value& value);

}  // namespace rv::engine
