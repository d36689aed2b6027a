#include "client/review_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace rv::client {
namespace {

// Hands out its input in pieces of random sizes, failing at `fail_at` bytes
// when that is within the input.
class RandomPieceReader final : public ByteReader {
 public:
  RandomPieceReader(const std::string& data, uint32_t seed, size_t most,
                    size_t fail_at = std::string::npos)
      : data_(data), rng_(seed), most_(most), fail_at_(fail_at) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (at_ >= fail_at_) return Fail(Error("disk went away"));
    size_t want = std::min({n, 1 + rng_() % most_, data_.size() - at_});
    if (fail_at_ != std::string::npos) want = std::min(want, fail_at_ - at_);
    std::memcpy(buf, data_.data() + at_, want);
    at_ += want;
    return want;
  }

 private:
  const std::string& data_;
  std::mt19937 rng_;
  size_t most_;
  size_t fail_at_;
  size_t at_ = 0;
};

// About `bytes` of review lines: some end in a carriage return, some do not
// parse, and the last has no line feed.
std::string ReviewText(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string text;
  for (int id = 1; text.size() < bytes; ++id) {
    if (rng() % 500 == 0) {
      text += "{\"invariant\": broken";
    } else {
      text += "{\"invariant\":\"" + std::to_string(rng()) +
              "\",\"review_data\":{\"status\":\"Confirmed\",\"severity\":\"Major\"},"
              "\"comments\":[{\"text\":\"t\\u00e9xt " +
              std::string(rng() % 300, 'c') +
              "\"}],\"locations\":[{\"warnClass\":\"NULL\",\"file\":\"src/f" +
              std::to_string(rng() % 100) + ".c\",\"line\":" + std::to_string(rng() % 5000) +
              "}],\"id\":\"" + std::to_string(id) + "\"}";
    }
    text += rng() % 7 == 0 ? "\r\n" : "\n";
  }
  text.pop_back();
  if (text.back() == '\r') text.pop_back();
  return text;
}

// Reading and parsing at once gives what reading and then parsing gives,
// whatever the pieces, also when the input is longer or shorter than its
// size was said to be (the buffer then moves while lines are being parsed)
// or the reading fails midway.
TEST(ReviewLinesTest, ParsingWhileReadingIsReadingThenParsing) {
  const std::string text = ReviewText(20 << 20, 7);
  const struct {
    const char* name;
    size_t size_hint;
    size_t most_per_read;
    size_t fail_at;
  } cases[] = {
      {"size known, big reads", text.size(), 64 << 20, std::string::npos},
      {"size known, small reads", text.size(), 300'000, std::string::npos},
      {"input longer than said", 9 << 20, 3 << 20, std::string::npos},
      {"input shorter than said", text.size() + (5 << 20), 5 << 20, std::string::npos},
      {"read fails midway", text.size(), 2 << 20, 13 << 20},
      {"small input, read then parsed", 1 << 20, 100'000, std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RandomPieceReader first(text, 1, c.most_per_read, c.fail_at);
    const formats::ReviewLines lines = formats::ReadReviewLines(first, c.size_hint);
    const ParsedLines expected = ParseReviewLines(lines);
    RandomPieceReader second(text, 2, c.most_per_read, c.fail_at);
    const ReadLines got = ReadAndParseReviewLines(second, c.size_hint, /*overlap_from=*/8 << 20);

    ASSERT_EQ(got.lines.read_error.has_value(), lines.read_error.has_value());
    if (lines.read_error) {
      EXPECT_EQ(got.lines.read_error->Message(), lines.read_error->Message());
    }
    ASSERT_EQ(got.lines.Size(), lines.Size());
    ASSERT_EQ(got.parsed.reviews.size(), lines.Size());
    ASSERT_EQ(got.parsed.failures.size(), lines.Size());
    size_t failures = 0;
    for (size_t i = 0; i < lines.Size(); ++i) {
      ASSERT_EQ(got.lines.Line(i), lines.Line(i)) << i;
      ASSERT_NE(got.parsed.reviews[i], nullptr) << i;
      EXPECT_EQ(got.parsed.reviews[i]->SerializeAsString(),
                expected.reviews[i]->SerializeAsString())
          << i;
      ASSERT_EQ(got.parsed.failures[i].has_value(), expected.failures[i].has_value()) << i;
      if (expected.failures[i]) {
        ++failures;
        EXPECT_EQ(got.parsed.failures[i]->Message(), expected.failures[i]->Message());
      }
    }
    EXPECT_GT(failures, 0u);
    if (!lines.read_error) {
      EXPECT_GT(lines.Size(), 20'000u);
    }
  }
}

}  // namespace
}  // namespace rv::client
