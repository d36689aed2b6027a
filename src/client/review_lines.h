// Review lines parsed into records, shared by the loaders of review lists.
#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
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

}  // namespace rv::client
