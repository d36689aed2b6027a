// Review list files: one Review per line in the compact JSON form, each
// followed by a line feed; gzip-compressed when the name says so.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace rv::formats
