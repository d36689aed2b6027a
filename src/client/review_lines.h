// Review lines parsed into records, shared by the loaders of review lists.
#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "engine/review_matcher.h"
#include "formats/review_file.h"

namespace rv::client {

// The records of a list's lines, one per line in line order, and for each
// line that does not parse its failure (the record is then whatever the
// parse left behind). The records share one arena, which each of them keeps alive.
struct ParsedLines {
  engine::ReviewList reviews;
  std::vector<std::optional<Error>> failures;
};

// Parses the lines on several threads: parsing dominates loading, and the
// lines are independent.
ParsedLines ParseReviewLines(const formats::ReviewLines& lines);

// The lines of an input (ReadReviewLines) and their records. With the
// input's size known (size_hint, as for ReadReviewLines) and at least
// overlap_from, the lines read so far are parsed while the rest is read
// (for a 50 MB file that was measured to cost more than it saves; for
// 400 MB it saves about a fifth of the loading).
struct ReadLines {
  formats::ReviewLines lines;
  ParsedLines parsed;
};
inline constexpr size_t kParseWhileReadingFrom = 64 << 20;
ReadLines ReadAndParseReviewLines(ByteReader& in, size_t size_hint,
                                  size_t overlap_from = kParseWhileReadingFrom);

}  // namespace rv::client
