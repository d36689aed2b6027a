// The two rule environments: the pair environment (replicate, diff-review)
// and the single-review environment (modify).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/rule_context.h"
#include "rules/environment.h"

namespace rv::engine {

// Tags of the environment functions (rules::FunctionDecl::id), so that a
// compiled rule's calls can be recognised. A tag names the function in both
// environments; where the two differ (unprocessed, processed) the
// environment the rule was compiled in gives the meaning.
enum class FunctionId : int {
  kAny,
  kUnprocessed,
  kProcessed,
  kTriagedV1,
  kTriagedV2,
  kMatchInv,
  kMatchSourceInv,
  kMatchTargetInv,
  kMatchSourceId,
  kMatchTargetId,
  kMatchLoc,
  kMatchLocStrict,
  kMatchSource,
  kMatchTarget,
  kMatchSourceRe,
  kMatchTargetRe,
  kMatchSourceRange,
  kMatchTargetRange,
  kMatchSuffixRe,
  kMatchPrefixRe,
  kSourceReview,
  kTargetReview,
  kSourceReviewCt,
  kTargetReviewCt,
  kSourceReviewedBy,
  kTargetReviewedBy,
  kSetStatusIf,
  kSameGoPath,
  kMatchGoPath,
  kStatus,
  kStatusWithComment,
  kFullStatus,
};
inline constexpr int kFunctionCount = static_cast<int>(FunctionId::kFullStatus) + 1;

enum class EnvironmentMode : uint8_t {
  kPair,    // first review the source, second the target
  kSingle,  // first review the working copy, no second review
};

// The name rules call a function by.
std::string_view FunctionName(FunctionId id);
// Whether the environment of the mode has the function.
bool HasFunction(EnvironmentMode mode, FunctionId id);

// The 24 text constants of both environments, each holding its own name:
// the location field names and the words of the markup vocabulary.
std::span<const std::string_view> ConstantNames();

// Builds the environment of the mode: its functions, all bound to *context
// (which must outlive the environment and every rule compiled against it),
// its constants and the opaque type "Status". Only the single-review
// environment has functions that build a Status, so a pair rule that calls
// set_status_if does not compile.
rules::Environment NewEnvironment(EnvironmentMode mode, RuleContext* context);
inline rules::Environment NewPairEnvironment(RuleContext* context) {
  return NewEnvironment(EnvironmentMode::kPair, context);
}
inline rules::Environment NewSingleEnvironment(RuleContext* context) {
  return NewEnvironment(EnvironmentMode::kSingle, context);
}

}  // namespace rv::engine
