// Review lines parsed into records, shared by the loaders of review lists.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "engine/review_matcher.h"
#include "formats/review_file.h"

namespace rv::client {

// A line that does not parse: its number, why, and the line as a message
// quotes it (Excerpt).
struct LineFailure {
  size_t line;
  Error error;
  std::string excerpt;
};

// The records of a list's lines, one per line in line order (a line that
// does not parse has whatever the parse left behind), and the lines that do
// not parse, in line order. The records share one arena, which each of them
// keeps alive.
struct ParsedLines {
  engine::ReviewList reviews;
  std::vector<LineFailure> failures;
};

// Parses the lines on several threads: parsing dominates loading, and the
// lines are independent.
ParsedLines ParseReviewLines(const formats::ReviewLines& lines);

// The records of an input's lines (as ReadReviewLines splits them) and the
// failure that ended the reading early, if one did.
struct ReadLines {
  ParsedLines parsed;
  std::optional<Error> read_error;
};
// How far ReadAndParseReviewLines goes.
enum class ReadUntil : uint8_t {
  // The end of the input: every line is parsed and every failure listed.
  kEnd,
  // The first line that does not parse, for a reader to whom it is the end:
  // the block holding it is the last one read, and the result holds the
  // records up to that line and its failure alone, the first in line order
  // (whichever core met a failure first).
  kFirstFailure,
};
// The input is read a block at a time into one buffer of about `block`
// bytes (more only for a longer line), and each block's lines are parsed on
// every core before the buffer is reused: the input's text is never held
// whole, and no more fresh memory is touched for it than the block.
inline constexpr size_t kReadBlock = 8 << 20;
ReadLines ReadAndParseReviewLines(ByteReader& in, size_t block = kReadBlock,
                                  ReadUntil until = ReadUntil::kEnd);

}  // namespace rv::client
