// Pieces of review lines that the end-to-end fixtures share.
#pragma once

// The markup of a review nobody has triaged yet, as a member of a review's
// JSON line.
#define RV_DEFAULT_MARKUP                                                              \
  "\"review_data\":{\"status\":\"Undecided\",\"severity\":\"Unspecified\",\"action\":" \
  "\"Undecided\"}"
