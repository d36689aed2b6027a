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

// When a call only reads the pair: skipping a pair it would run on loses
// nothing (no markup change, no recorded error). Some functions are so only
// for arguments known when compiled.
enum class PureWhen : uint8_t {
  kNever,
  kAlways,
  kKnownFieldValue,   // (field, value): both constant, a number only with field "line"
  kKnownPattern,      // (field, expression): the expression constant and compiling
  kKnownPatterns,     // (field, expression[, expression]): each expression so
  kKnownExpressions,  // (expression[, expression]): each constant and compiling
};

// What a call that yields true says of the pair: a test the pair index can
// find the pairs passing it by, without evaluating the call.
enum class PairTest : uint8_t {
  kNone,
  kInvariant,    // the two invariants are equal
  kShareValues,  // per field argument known when compiled: its two value sets share a value
  kEqualValues,  // per field argument known when compiled: its two value sets are equal
};

// The name rules call a function by.
std::string_view FunctionName(FunctionId id);
// Whether the environment of the mode has the function.
bool HasFunction(EnvironmentMode mode, FunctionId id);
// What the pair index may rely on about a call of the function.
PureWhen FunctionPureWhen(FunctionId id);
PairTest FunctionPairTest(FunctionId id);
// When a call of the function has no effect at all, on any pair: it records
// no error and changes no review (what the walk on several threads needs).
PureWhen FunctionQuietWhen(FunctionId id);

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
