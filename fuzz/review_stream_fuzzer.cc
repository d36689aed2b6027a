// The length-prefixed review stream: the input is decoded over a reader that
// hands out few bytes at a time and over one that hands out everything; both
// must agree. A stream that decodes is encoded again, and the encoding must
// decode to the same reviews.
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/review_stream.h"
#include "fuzz_support.h"

namespace {

struct Decoded {
  std::vector<proto::Review> reviews;
  std::optional<rv::Error> error;  // what ended the stream, when not its end
};

Decoded DecodeAll(rv::ByteReader& in) {
  Decoded out;
  rv::formats::ReviewStreamReader reader(in);
  for (;;) {
    proto::Review review;
    rv::Result<bool> next = reader.Next(&review);
    if (!next) {
      out.error = next.error();
      return out;
    }
    if (!*next) return out;
    out.reviews.push_back(std::move(review));
  }
}

bool SameReviews(const std::vector<proto::Review>& a, const std::vector<proto::Review>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!google::protobuf::util::MessageDifferencer::Equals(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rv::fuzz::QuietProtobufLog();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto whole_reader = rv::NewMemoryReader(bytes);
  const Decoded whole = DecodeAll(*whole_reader);
  rv::fuzz::TrickleReader trickle_reader(bytes, 7, size);
  const Decoded trickle = DecodeAll(trickle_reader);

  rv::fuzz::Check(whole.error.has_value() == trickle.error.has_value(),
                  "short reads change whether the stream decodes");
  if (whole.error) {
    rv::fuzz::Check(whole.error->Message() == trickle.error->Message(),
                    "short reads change the stream's error");
  }
  rv::fuzz::Check(SameReviews(whole.reviews, trickle.reviews),
                  "short reads change the decoded reviews");
  if (whole.error) return 0;

  // The decoder checked the wire data and its texts, so the encoder takes
  // every review it gave.
  std::string encoded;
  for (const proto::Review& review : whole.reviews) {
    const rv::Result<void> appended = rv::formats::AppendStreamRecord(review, &encoded);
    if (!appended)
      rv::fuzz::Finding("a decoded review does not encode: " + appended.error().Message());
  }
  auto again_reader = rv::NewMemoryReader(encoded);
  const Decoded again = DecodeAll(*again_reader);
  if (again.error)
    rv::fuzz::Finding("an encoded stream does not decode: " + again.error->Message());
  rv::fuzz::Check(SameReviews(whole.reviews, again.reviews),
                  "decode, encode, decode gives other reviews");
  return 0;
}
