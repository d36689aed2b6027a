#include "engine/validate.h"

#include <xxhash.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/parallel.h"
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
      problems.push_back(Errorf("found duplicate comment %v at index %v:%v",
                                Excerpt(review.invariant()), index, j));
    }
  }
}

void CheckVocabulary(const proto::Review::ReviewData& data, std::vector<Error>& problems) {
  for (const VocabularyCheck& check : kVocabularyChecks) {
    const std::string& word = (data.*check.value)();
    if (word.empty()) continue;
    if (std::find(check.words.begin(), check.words.end(), word) != check.words.end()) continue;
    problems.push_back(Errorf("value '%v' of field '%v' does not match any of [%v]", Excerpt(word),
                              check.field, JoinWords(check.words)));
  }
}

}  // namespace

namespace {

// The problems of one review other than a repeated invariant: an empty
// invariant (nothing else is checked then), comments, vocabulary.
void CheckReview(const proto::Review& review, size_t index, ValidateFlags flags,
                 std::vector<Error>& problems) {
  if (review.invariant().empty()) {
    problems.push_back(Errorf("empty invariant at index %v", index));
    return;
  }
  if (flags.Has(ValidateFlag::kComments)) CheckComments(review, index, problems);
  if (review.has_review_data()) CheckVocabulary(review.review_data(), problems);
}

// The indexes of reviews whose invariant an earlier review has, ascending.
// Hashes are taken on several threads; one open-addressing table of indexes
// then finds the repeats in list order, comparing the texts of equal hashes.
std::vector<size_t> RepeatedInvariants(const ReviewList& reviews, size_t workers) {
  const size_t n = reviews.size();
  std::vector<uint64_t> hashes(n);
  ParallelFor(n, workers, 4096, [&](size_t i) {
    const std::string& inv = reviews[i]->invariant();
    hashes[i] = XXH3_64bits(inv.data(), inv.size());
  });
  size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  constexpr size_t kFree = SIZE_MAX;
  std::vector<size_t> table(slots, kFree);
  std::vector<size_t> repeated;
  for (size_t i = 0; i < n; ++i) {
    const std::string& inv = reviews[i]->invariant();
    if (inv.empty()) continue;  // reported as empty, never as a repeat
    for (size_t slot = hashes[i] & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
      const size_t at = table[slot];
      if (at == kFree) {
        table[slot] = i;
        break;
      }
      if (hashes[at] == hashes[i] && reviews[at]->invariant() == inv) {
        repeated.push_back(i);
        break;
      }
    }
  }
  return repeated;
}

}  // namespace

Result<void> Validate(const Context& /*ctx*/, const ReviewList& reviews, ValidateFlags flags) {
  // Reviews are checked on several threads, each into its own slot; the
  // problems are then joined in list order as one pass would find them.
  const size_t n = reviews.size();
  const size_t workers = n < 4096 ? 1 : static_cast<size_t>(ProcessorCount());
  std::vector<size_t> repeated;
  if (flags.Has(ValidateFlag::kInvariants)) repeated = RepeatedInvariants(reviews, workers);
  constexpr size_t kChunk = 1024;
  std::vector<std::vector<std::pair<size_t, Error>>> found((n + kChunk - 1) / kChunk);
  ParallelFor(found.size(), workers, 1, [&](size_t c) {
    std::vector<Error> problems;
    for (size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
      CheckReview(*reviews[i], i, flags, problems);
      for (Error& e : problems) found[c].emplace_back(i, std::move(e));
      problems.clear();
    }
  });
  std::vector<Error> problems;
  auto next_repeat = repeated.begin();
  for (auto& chunk : found) {
    for (auto& [index, problem] : chunk) {
      // A repeated invariant comes before the review's other problems.
      for (; next_repeat != repeated.end() && *next_repeat <= index; ++next_repeat) {
        problems.push_back(Errorf("found duplicate invariant %v at index %v",
                                  Excerpt(reviews[*next_repeat]->invariant()), *next_repeat));
      }
      problems.push_back(std::move(problem));
    }
  }
  for (; next_repeat != repeated.end(); ++next_repeat) {
    problems.push_back(Errorf("found duplicate invariant %v at index %v",
                              Excerpt(reviews[*next_repeat]->invariant()), *next_repeat));
  }
  if (problems.empty()) return {};
  return Fail(Error::Join(std::move(problems)));
}

}  // namespace rv::engine
