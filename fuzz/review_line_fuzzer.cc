// One line of a review list file, read as the loader reads it: unpadded, and
// in place with the line format's padding after it. Both reads must give the
// same outcome: the padding is only there to be read ahead, never as part of
// the line.
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "formats/review_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  proto::Review unpadded;
  const rv::Result<void> plain =
      rv::formats::ParseReviewLine(line, &unpadded, rv::formats::Padding::kNone);

  // Exactly the padding after the line, no more, so that a read past it is
  // seen; filled with bytes that would change the record if they were taken
  // for part of it.
  const size_t padding = rv::formats::kReviewLinePadding;
  auto buffer = std::make_unique<char[]>(size + padding);
  if (size > 0) std::memcpy(buffer.get(), data, size);
  for (size_t i = 0; i < padding; ++i) buffer[size + i] = ",\"id\":1}]"[i % 9];
  proto::Review in_place;
  const rv::Result<void> padded = rv::formats::ParseReviewLine(
      std::string_view(buffer.get(), size), &in_place, rv::formats::Padding::kPadded);

  rv::fuzz::Check(plain.has_value() == padded.has_value(), "padded and unpadded reads disagree");
  if (!plain) {
    rv::fuzz::Check(plain.error().Message() == padded.error().Message(),
                    "padded and unpadded reads fail differently");
    rv::fuzz::CheckQuotesExcerpts(plain.error());
    return 0;
  }
  rv::fuzz::Check(google::protobuf::util::MessageDifferencer::Equals(unpadded, in_place),
                  "padded and unpadded reads give different reviews");
  // What was read is written and read back unchanged.
  std::string written;
  if (rv::formats::AppendReviewLine(unpadded, &written)) {
    written.pop_back();  // the line feed
    proto::Review back;
    rv::fuzz::Check(rv::formats::ParseReviewLine(written, &back).has_value(),
                    "a written review line does not read back");
    rv::fuzz::Check(google::protobuf::util::MessageDifferencer::Equals(unpadded, back),
                    "a written review line reads back as another review");
  }
  return 0;
}
