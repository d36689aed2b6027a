// Review list files: one Review per line in the compact JSON form, each
// followed by a line feed; gzip-compressed when the name says so.
#pragma once

#include <memory>
#include <optional>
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
// Wraps a reader so that what is read is decompressed when the name says so.
// The gzip header is read at once: input that does not start like gzip fails
// here, not at the first read.
Result<std::unique_ptr<ByteReader>> DecompressByName(std::string_view name,
                                                     std::unique_ptr<ByteReader> in);

// Appends the review's line, line feed included.
Result<void> AppendReviewLine(const proto::Review& review, std::string* out);
// Readable bytes after a line that let ParseReviewLine read it in place.
inline constexpr size_t kReviewLinePadding = 64;
// Reads one line (without its line feed) into review. `padded`: at least
// kReviewLinePadding readable bytes follow the line in memory (saves a copy).
Result<void> ParseReviewLine(std::string_view line, proto::Review* review, bool padded = false);

// The lines of a list in one buffer, each followed by its line feed and the
// last also by kReviewLinePadding readable bytes, so that every line can be
// parsed in place (ParseReviewLine with padded).
struct ReviewLines {
  std::string text;
  std::vector<size_t> ends;         // where each line ends in text
  std::optional<Error> read_error;  // the failure that ended the reading early

  size_t Size() const { return ends.size(); }
  std::string_view Line(size_t i) const;
};
// Reads lines to the end of the input by the Scanner's rules. A read failure
// (a line over the limit, a broken gzip stream) ends the reading: the lines
// before it are kept, and it is read_error. size_hint: the input's size if
// known (a plain file's), else 0; the buffer is then allocated once.
ReviewLines ReadReviewLines(ByteReader& in, size_t size_hint = 0);

}  // namespace rv::formats
