#include "engine/review_codecs.h"

#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/parallel.h"
#include "formats/fast_json_writer.h"
#include "formats/review_file.h"
#include "formats/review_stream.h"

namespace rv::engine {
namespace {

// How a list goes out in one of the two forms: each review is encoded by
// the form's own codec, then written as two pieces (the first head bytes,
// then the rest), each step with its error text.
struct ListForm {
  Result<void> (*append)(const proto::Review& review, std::string* out);
  size_t (*head)(std::string_view encoded);
  const char* encode_error;
  const char* head_error;
  const char* tail_error;
};

// The line, then its line feed.
constexpr ListForm kLines = {
    formats::AppendReviewLine, [](std::string_view line) { return line.size() - 1; },
    "cannot encode review data %w", "cannot write data to out %w", "cannot write data to out %w"};
// The record's length, then its wire encoding.
constexpr ListForm kStream = {
    formats::AppendStreamRecord, [](std::string_view) { return formats::kStreamLengthBytes; },
    "cannot marshall data %w", "cannot write message length %w", "cannot write message %w"};

// The reviews are encoded on several threads in chunks of consecutive
// reviews (base/parallel.h), and written here in list order, each as its two
// writes; ctx is looked at before a review is encoded and again before it
// is written, so a cancelled run stops at the first review that sees it.
// The first failure in list order is the result, as in a walk one review
// at a time.
Result<void> WriteList(const Context& ctx, const ReviewList& reviews, ByteWriter& out,
                       const ListForm& form) {
  return WriteInOrder(
      reviews.size(),
      [&](size_t i, std::string* encoded) -> Result<void> {
        if (std::optional<Error> err = ctx.Err()) return Fail(std::move(*err));
        if (Result<void> r = form.append(*reviews[i], encoded); !r)
          return Fail(Errorf(form.encode_error, r.error()));
        return {};
      },
      [&](std::string& chunk, std::span<const size_t> ends) -> Result<void> {
        size_t begin = 0;
        for (const size_t end : ends) {
          if (std::optional<Error> err = ctx.Err()) return Fail(std::move(*err));
          const std::string_view bytes = std::string_view(chunk).substr(begin, end - begin);
          begin = end;
          const size_t head = form.head(bytes);
          if (Result<void> r = out.Write(bytes.substr(0, head)); !r)
            return Fail(Errorf(form.head_error, r.error()));
          if (Result<void> r = out.Write(bytes.substr(head)); !r)
            return Fail(Errorf(form.tail_error, r.error()));
        }
        return {};
      });
}

}  // namespace

Result<void> MarshallToJSON(const Context& ctx, const ReviewList& reviews, ByteWriter& out) {
  RV_TRY(CheckMarshallToJSON());
  return WriteList(ctx, reviews, out, kLines);
}

Result<void> CheckMarshallToJSON() {
  if (Result<void> r = formats::CheckJsonWriterCases(); !r)
    return Fail(Errorf(kLines.encode_error, r.error()));
  return {};
}

Result<void> MarshallToProto(const Context& ctx, const ReviewList& reviews, ByteWriter& out) {
  return WriteList(ctx, reviews, out, kStream);
}

Result<ReviewList> UnmarshallProto(const Context& ctx, ByteReader& in) {
  formats::ReviewStreamReader reader(in);
  ReviewList reviews;
  reviews.reserve(1024);
  for (;;) {
    if (std::optional<Error> err = ctx.Err()) return Fail(Errorf("canceled %w", *err));
    Result<std::optional<size_t>> length = reader.NextLength();
    if (!length) return Fail(Errorf("cannot read data %w", length.error()));
    if (!*length) return reviews;
    // Refused before its bytes are read, as decoding them would refuse them.
    if (Result<void> r = formats::CheckStreamRecordLength(**length); !r)
      return Fail(Errorf("cannot unmarshal proto data %w", r.error()));
    Result<std::string_view> record = reader.RecordBytes(**length);
    if (!record) return Fail(Errorf("cannot read data %w", record.error()));
    auto review = std::make_shared<proto::Review>();
    if (Result<void> r = formats::DecodeStreamRecord(*record, review.get()); !r)
      return Fail(Errorf("cannot unmarshal proto data %w", r.error()));
    reviews.push_back(std::move(review));
  }
}

}  // namespace rv::engine
