#include "formats/markup_vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

namespace rv::formats {
namespace {

// The word list of the rule constants holds every word of the three lists
// once, in list order, each at its first place.
TEST(MarkupVocabularyTest, MarkupWordsAreTheListsEachWordOnce) {
  std::vector<std::string_view> want;
  for (std::span<const std::string_view> list :
       {std::span<const std::string_view>(kReviewStatuses),
        std::span<const std::string_view>(kReviewSeverities),
        std::span<const std::string_view>(kReviewActions)}) {
    for (std::string_view word : list)
      if (std::ranges::find(want, word) == want.end()) want.push_back(word);
  }
  EXPECT_EQ(std::vector<std::string_view>(kMarkupWords.begin(), kMarkupWords.end()), want);
}

}  // namespace
}  // namespace rv::formats
