#include "engine/validate.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "formats/markup_vocabulary.h"

namespace rv::engine {
namespace {

// One checked member of the review data with its vocabulary.
struct VocabularyCheck {
  std::string_view field;
  const std::string& (proto::Review::ReviewData::*value)() const;
  std::span<const std::string_view> words;
};

const VocabularyCheck kVocabularyChecks[] = {
    {"status", &proto::Review::ReviewData::status, formats::kReviewStatuses},
    {"severity", &proto::Review::ReviewData::severity, formats::kReviewSeverities},
    {"action", &proto::Review::ReviewData::action, formats::kReviewActions},
};

std::string JoinWords(std::span<const std::string_view> words) {
  std::string joined;
  for (std::string_view w : words) {
    if (!joined.empty()) joined += ',';
    joined += w;
  }
  return joined;
}

void CheckComments(const proto::Review& review, size_t index, std::vector<Error>& problems) {
  // Most reviews have one comment or none: only later ones can repeat.
  const bool repeats_possible = review.comments_size() > 1;
  std::unordered_set<std::string_view> seen;
  for (int j = 0; j < review.comments_size(); ++j) {
    const std::string& text = review.comments(j).text();
    if (text.empty()) {
      problems.push_back(Errorf("empty comment at index %v:%v", index, j));
    } else if (repeats_possible && !seen.insert(text).second) {
      problems.push_back(
          Errorf("found duplicate comment %v at index %v:%v", review.invariant(), index, j));
    }
  }
}

void CheckVocabulary(const proto::Review::ReviewData& data, std::vector<Error>& problems) {
  for (const VocabularyCheck& check : kVocabularyChecks) {
    const std::string& word = (data.*check.value)();
    if (word.empty()) continue;
    if (std::find(check.words.begin(), check.words.end(), word) != check.words.end()) continue;
    problems.push_back(Errorf("value '%v' of field '%v' does not match any of [%v]", word,
                              check.field, JoinWords(check.words)));
  }
}

}  // namespace

Result<void> Validate(const Context& /*ctx*/, const ReviewList& reviews, ValidateFlags flags) {
  std::vector<Error> problems;
  // Views into the invariants of the records, which outlive this call.
  std::unordered_set<std::string_view> invariants;
  if (flags.Has(ValidateFlag::kInvariants)) invariants.reserve(reviews.size());
  for (size_t i = 0; i < reviews.size(); ++i) {
    const proto::Review& review = *reviews[i];
    if (review.invariant().empty()) {
      problems.push_back(Errorf("empty invariant at index %v", i));
      continue;
    }
    if (flags.Has(ValidateFlag::kInvariants) && !invariants.insert(review.invariant()).second)
      problems.push_back(Errorf("found duplicate invariant %v at index %v", review.invariant(), i));
    if (flags.Has(ValidateFlag::kComments)) CheckComments(review, i, problems);
    if (review.has_review_data()) CheckVocabulary(review.review_data(), problems);
  }
  if (problems.empty()) return {};
  return Fail(Error::Join(std::move(problems)));
}

}  // namespace rv::engine
