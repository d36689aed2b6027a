// The markup vocabulary: the only words a review's status, severity and
// action may hold, each list in its fixed order. Every module that sets,
// checks, matches, lists or shows these words reads them here, so a word is
// spelled once and every list keeps the same order.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace rv::formats {

// The status and the action of a review nobody has triaged.
inline constexpr std::string_view kUndecided = "Undecided";
// The severity of a review nobody has triaged.
inline constexpr std::string_view kUnspecified = "Unspecified";

inline constexpr std::string_view kConfirmed = "Confirmed";
inline constexpr std::string_view kWontFix = "Won't fix";
inline constexpr std::string_view kFalsePositive = "False Positive";
inline constexpr std::string_view kUnclear = "Unclear";

inline constexpr std::string_view kCritical = "Critical";
inline constexpr std::string_view kMajor = "Major";
inline constexpr std::string_view kMinor = "Minor";

inline constexpr std::string_view kFixRequired = "Fix required";
inline constexpr std::string_view kFixSubmitted = "Fix submitted";
inline constexpr std::string_view kIgnore = "Ignore";

// The three lists, each in its fixed order; the untriaged word of a list is
// last among the statuses and first among the severities and actions.
inline constexpr std::array<std::string_view, 5> kReviewStatuses = {
    kConfirmed, kWontFix, kFalsePositive, kUnclear, kUndecided};
inline constexpr std::array<std::string_view, 4> kReviewSeverities = {kUnspecified, kCritical,
                                                                      kMajor, kMinor};
inline constexpr std::array<std::string_view, 4> kReviewActions = {kUndecided, kFixRequired,
                                                                   kFixSubmitted, kIgnore};

// Every word of the three lists once: the statuses, the severities, then the
// actions but their first, "Undecided", which is a status already.
inline constexpr auto kMarkupWords = [] {
  static_assert(kReviewActions[0] == kUndecided);
  std::array<std::string_view,
             kReviewStatuses.size() + kReviewSeverities.size() + kReviewActions.size() - 1>
      words{};
  auto out = std::ranges::copy(kReviewStatuses, words.begin()).out;
  out = std::ranges::copy(kReviewSeverities, out).out;
  std::ranges::copy(kReviewActions.begin() + 1, kReviewActions.end(), out);
  return words;
}();

}  // namespace rv::formats
