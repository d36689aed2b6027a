// The fast review reader against protobuf's own JSON parser: whatever the
// fast reader accepts, protobuf (unknown fields ignored) must accept too and
// read as the same record. Records are compared field by field: map entries
// have no fixed order in the wire form.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "formats/fast_json_reader.h"
#include "formats/review_file.h"
#include "fuzz_support.h"
#include "proto/exchange_pub.pb.h"

namespace {

void Compare(std::string_view line, const proto::Review& fast, std::string_view how) {
  proto::Review slow;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(line.data(), line.size()), &slow, options);
  if (!status.ok()) {
    rv::fuzz::Finding(std::string(how) + " fast reader accepts what protobuf refuses (" +
                      std::string(status.message()) + "): " + fast.ShortDebugString());
  }
  if (!google::protobuf::util::MessageDifferencer::Equals(fast, slow)) {
    rv::fuzz::Finding(std::string(how) + " fast reader and protobuf disagree\nfast:     " +
                      fast.ShortDebugString() + "\nprotobuf: " + slow.ShortDebugString());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  proto::Review fast;
  if (rv::formats::FastReviewFromJson(line, &fast, rv::formats::Padding::kNone))
    Compare(line, fast, "unpadded");

  const size_t padding = rv::formats::kReviewLinePadding;
  auto buffer = std::make_unique<char[]>(size + padding);
  if (size > 0) std::memcpy(buffer.get(), data, size);
  std::memset(buffer.get() + size, '}', padding);
  proto::Review in_place;
  if (rv::formats::FastReviewFromJson(std::string_view(buffer.get(), size), &in_place,
                                      rv::formats::Padding::kPadded))
    Compare(line, in_place, "padded");
  return 0;
}
