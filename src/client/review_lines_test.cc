#include "client/review_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/scanner.h"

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

// Reading and parsing a block at a time gives what reading and then parsing
// gives, whatever the pieces and the block size (lines longer than the
// block, so that the buffer grows), also when the reading fails midway or a
// line is over the limit.
TEST(ReviewLinesTest, ParsingBlockByBlockIsReadingThenParsing) {
  const std::string text = ReviewText(6 << 20, 7);
  std::string too_long = ReviewText(1 << 20, 3) + "\n" + std::string(Scanner::kMaxLine + 10, 'x');
  too_long += "\n" + ReviewText(1 << 20, 4);
  const struct {
    const char* name;
    const std::string& text;
    size_t block;
    size_t most_per_read;
    size_t fail_at;
  } cases[] = {
      {"big block, big reads", text, 8 << 20, 64 << 20, std::string::npos},
      {"small blocks, small reads", text, 64 << 10, 30'000, std::string::npos},
      {"blocks shorter than a line", text, 200, 5'000, std::string::npos},
      {"read fails midway", text, 1 << 20, 200'000, 3 << 20},
      {"a line over the limit", too_long, 1 << 20, 1 << 20, std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RandomPieceReader first(c.text, 1, c.most_per_read, c.fail_at);
    const formats::ReviewLines lines = formats::ReadReviewLines(first, 0);
    const ParsedLines expected = ParseReviewLines(lines);
    RandomPieceReader second(c.text, 2, c.most_per_read, c.fail_at);
    const ReadLines got = ReadAndParseReviewLines(second, c.block);

    ASSERT_EQ(got.read_error.has_value(), lines.read_error.has_value());
    if (lines.read_error) {
      EXPECT_EQ(got.read_error->Message(), lines.read_error->Message());
    }
    ASSERT_EQ(got.parsed.reviews.size(), lines.Size());
    for (size_t i = 0; i < lines.Size(); ++i) {
      ASSERT_NE(got.parsed.reviews[i], nullptr) << i;
      EXPECT_EQ(got.parsed.reviews[i]->SerializeAsString(),
                expected.reviews[i]->SerializeAsString())
          << i;
    }
    ASSERT_EQ(got.parsed.failures.size(), expected.failures.size());
    EXPECT_GT(expected.failures.size(), 0u);
    for (size_t k = 0; k < expected.failures.size(); ++k) {
      const LineFailure& want = expected.failures[k];
      EXPECT_EQ(got.parsed.failures[k].line, want.line);
      EXPECT_EQ(got.parsed.failures[k].error.Message(), want.error.Message());
      EXPECT_EQ(got.parsed.failures[k].excerpt, Excerpt(lines.Line(want.line)));
      EXPECT_EQ(want.excerpt, Excerpt(lines.Line(want.line)));
    }
    if (!lines.read_error) {
      EXPECT_GT(lines.Size(), 5'000u);
    }
  }
}

// Counts the bytes it hands out.
class CountingReader final : public ByteReader {
 public:
  explicit CountingReader(const std::string& data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, data_.size() - at_);
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return k;
  }
  size_t Given() const { return at_; }

 private:
  const std::string& data_;
  size_t at_ = 0;
};

// Reading until the first failure gives the failure that reading to the end
// lists first (the same line, error and excerpt) and the records before it,
// and reads no more than the block after the failing line: whichever core
// meets a failure first, and however many blocks fail.
TEST(ReviewLinesTest, ReadingUntilTheFirstFailureEndsAtItsBlock) {
  constexpr size_t kBlock = 64 << 10;
  const std::string good =
      "{\"invariant\":\"i\",\"review_data\":{\"status\":\"Confirmed\"},\"id\":\"7\"}\n";
  const std::string bad = "{\"invariant\": broken\n";
  // The lines of `parts`: "g" a good line, "b" a bad one, a number that
  // many good lines.
  auto text_of = [&](std::initializer_list<std::variant<size_t, char>> parts) {
    std::string text;
    for (const auto& p : parts) {
      if (const size_t* n = std::get_if<size_t>(&p)) {
        for (size_t i = 0; i < *n; ++i) text += good;
      } else {
        text += std::get<char>(p) == 'b' ? bad : good;
      }
    }
    return text;
  };
  const size_t per_block = kBlock / good.size();
  std::string every_line_bad_after = text_of({per_block * 3 + 17});
  for (size_t i = 0; i < per_block * 4; ++i) every_line_bad_after += bad;
  every_line_bad_after += text_of({per_block * 20});
  const struct {
    const char* name;
    std::string text;
    size_t block;
  } cases[] = {
      {"the first block", text_of({size_t{5}, 'b', per_block * 30}), kBlock},
      {"a later block than the first", text_of({per_block * 4 + 3, 'b', per_block * 30}), kBlock},
      {"two blocks fail: the earlier is reported",
       text_of({per_block * 2 + 9, 'b', per_block * 3, 'b', per_block * 30}), kBlock},
      {"two lines of one block fail",
       text_of({per_block * 2 + 9, 'b', size_t{40}, 'b', per_block * 30}), kBlock},
      // Pieces of 128 lines fail on several cores at once.
      {"every line of blocks fails from one on", every_line_bad_after, kBlock},
      {"the same in one big block", every_line_bad_after, 8 << 20},
      {"the last line, without a line feed",
       text_of({per_block * 6}) + bad.substr(0, bad.size() - 1), kBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole_in = NewMemoryReader(c.text);
    const formats::ReviewLines lines = formats::ReadReviewLines(*whole_in, 0);
    const ParsedLines expected = ParseReviewLines(lines);
    ASSERT_FALSE(expected.failures.empty());
    const LineFailure& want = expected.failures.front();

    CountingReader in(c.text);
    const ReadLines got = ReadAndParseReviewLines(in, c.block, ReadUntil::kFirstFailure);
    EXPECT_FALSE(got.read_error);
    ASSERT_EQ(got.parsed.failures.size(), 1u);
    const LineFailure& failed = got.parsed.failures.front();
    EXPECT_EQ(failed.line, want.line);
    EXPECT_EQ(failed.error.Message(), want.error.Message());
    EXPECT_EQ(failed.excerpt, want.excerpt);
    ASSERT_EQ(got.parsed.reviews.size(), want.line + 1);
    for (size_t i = 0; i < want.line; ++i) {
      ASSERT_NE(got.parsed.reviews[i], nullptr) << i;
      ASSERT_EQ(got.parsed.reviews[i]->SerializeAsString(),
                expected.reviews[i]->SerializeAsString())
          << i;
    }
    const size_t failing_end = lines.ends[want.line] + 1;  // no line has a carriage return
    EXPECT_LE(in.Given(), failing_end + c.block + formats::kReviewLinePadding + 1);
  }

  // Without a failing line, the same records as reading to the end.
  const std::string clean = text_of({per_block * 5 + 11});
  CountingReader in(clean);
  const ReadLines got = ReadAndParseReviewLines(in, kBlock, ReadUntil::kFirstFailure);
  EXPECT_FALSE(got.read_error);
  EXPECT_TRUE(got.parsed.failures.empty());
  EXPECT_EQ(got.parsed.reviews.size(), per_block * 5 + 11);
  EXPECT_EQ(in.Given(), clean.size());
  for (const auto& review : got.parsed.reviews) {
    ASSERT_NE(review, nullptr);
    ASSERT_EQ(review->invariant(), "i");
  }
}

}  // namespace
}  // namespace rv::client
