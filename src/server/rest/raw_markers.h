// The warnings of one build as the server takes them in: the stored marker
// records (declared here, beside the record that carries them, although the
// storage module keeps them) and the markers and traces they come with.
// Nothing in the tool builds or reads them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "formats/rest/markers.h"

namespace rv::formats {

// The review part of a stored marker record.
struct MarkerRecordReview {
  std::string status;
  std::string severity;
  std::string action;
  std::string comment;
  Time time;
  std::string reviewed_by;
};

// A warning as the server stores it.
struct MarkerRecord {
  std::string id;
  uint32_t local_id = 0;
  std::string warn_id;
  std::string trace_id;
  std::string invariant;
  MarkerRecordReview review;
  std::vector<std::string> tags;
};

// One build's warnings on their way in; none of its fields is in JSON.
struct RawMarkers {
  Context ctx;
  std::string container_id;
  std::string build_object;
  std::vector<MarkerRecord> records;
  std::vector<MarkerRecord> with_review;
  std::map<std::string, Marker> markers;      // by marker id
  std::map<std::string, MarkerTrace> traces;  // by marker id
  std::map<std::string, std::vector<std::string>> quals;
};

}  // namespace rv::formats
