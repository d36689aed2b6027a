// A warning as the server's key-value storage keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace rv::formats {

struct MarkerRecordReview {
  std::string status;
  std::string severity;
  std::string action;
  std::string comment;
  Time time;
  std::string reviewed_by;
};

struct MarkerRecord {
  std::string id;
  uint32_t local_id = 0;
  std::string warn_id;
  std::string trace_id;
  std::string invariant;
  MarkerRecordReview review;
  std::vector<std::string> tags;
};

}  // namespace rv::formats
