// The two rule environments: the pair environment (replicate, diff-review)
// and the single-review environment (modify).
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/field_values.h"
#include "engine/rule_context.h"
#include "proto/exchange_pub.pb.h"
#include "rules/environment.h"
#include "rules/value.h"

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
  // (field, expression[, expression]), the field known when compiled: the
  // two reviews' CutFieldValues, each with its own side's expression, share
  // a value. Cut at the start (match_suffix_re) or at the end
  // (match_prefix_re).
  kShareCutStarts,
  kShareCutEnds,
  kShareStrippedFiles,     // the two StrippedFiles share a value (same_go_path)
  kShareStrippedCutFiles,  // (expression[, expression]): the two StrippedCutFiles do
  // Every argument known when compiled: the call yields true on the pair
  // only when it does on any pair with the same source (kSourcePasses) or
  // the same target (kTargetPasses), PassesAlone says. What it reads of the
  // review (id, invariant, locations) no rule changes, so it is decided once
  // per review.
  kSourcePasses,
  kTargetPasses,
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

// For a function whose test is kSourcePasses or kTargetPasses: what a call
// with these argument values yields on a pair with the review on the side
// the function reads, whatever the other side. Runs the pair environment's
// function on *context (its scratch and expressions; the review is only
// read), whose pair it leaves empty. Errors the call records stay in the
// context.
bool PassesAlone(FunctionId id, std::span<const rules::Value* const> args,
                 const proto::Review& review, RuleContext* context);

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
