// Review list files: one Review per line in the compact JSON form, each
// followed by a line feed; gzip-compressed when the name says so.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "proto/exchange_pub.pb.h"

namespace rv::formats {

// The name alone decides: at least three characters ending in ".gz".
bool IsGzipName(std::string_view name);

// Opens a list file for reading, decompressing when IsGzipName.
Result<std::unique_ptr<ByteReader>> OpenReviewFile(const std::string& path);
// Creates (truncates) a list file for writing, compressing when IsGzipName.
Result<std::unique_ptr<ByteWriter>> CreateReviewFile(const std::string& path);
// Wraps a writer so that what is written is compressed when the name says so.
std::unique_ptr<ByteWriter> CompressByName(std::string_view name, std::unique_ptr<ByteWriter> out);

// Appends the review's line, line feed included.
Result<void> AppendReviewLine(const proto::Review& review, std::string* out);
// Readable bytes after a line that let ParseReviewLine read it in place.
inline constexpr size_t kReviewLinePadding = 64;
// Reads one line (without its line feed) into review. `padded`: at least
// kReviewLinePadding readable bytes follow the line in memory (saves a copy).
Result<void> ParseReviewLine(std::string_view line, proto::Review* review, bool padded = false);

// The lines of a review list, read whole into one buffer. Each line is
// followed in memory by a line feed and then at least kReviewLinePadding
// readable bytes, so that ParseReviewLine may read it in place (padded).
class ReviewLines {
 public:
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Line i (from 0) without its line feed; valid while this object lives
  // and is not read into again.
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1] + 1;
    return std::string_view(text_.data() + begin, ends_[i] - begin);
  }

 private:
  friend Result<void> ReadReviewLines(ByteReader& in, ReviewLines* lines);
  std::string text_;          // every line, each followed by a line feed, then the padding
  std::vector<size_t> ends_;  // where each line's line feed stands in text_
};

// Reads the input's lines into lines (replacing what it held): a line ends
// at a line feed, one carriage return before it is dropped, and a last line
// without a line feed counts; empty lines are kept. A line longer than
// Scanner::kMaxLine ("token too long") or the source's error ends the
// reading: the error is returned and lines holds every line before it.
Result<void> ReadReviewLines(ByteReader& in, ReviewLines* lines);

}  // namespace rv::formats
