#include "engine/review_codecs.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "base/format.h"
#include "formats/proto_json.h"
#include "formats/proto_utf8.h"

namespace rv::engine {
namespace {

// Reads the byte source through a buffer, so that the many small reads of
// lengths and short records do not each reach it.
class BufferedSource {
 public:
  explicit BufferedSource(ByteReader& in) : in_(in) {}

  // Reads n bytes into dst unless the input ends first; returns how many
  // were read.
  Result<size_t> ReadFull(char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == end_) {
        if (eof_) break;
        // A request at least as large as the buffer goes to the source
        // directly instead of being copied twice.
        char* into = n - got >= kSize ? dst + got : buf_;
        const size_t want = n - got >= kSize ? n - got : kSize;
        const size_t r = RV_TRY(in_.Read(into, want));
        if (r == 0) {
          eof_ = true;
          break;
        }
        if (into != buf_) {
          got += r;
          continue;
        }
        pos_ = 0;
        end_ = r;
      }
      const size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(dst + got, buf_ + pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }

 private:
  static constexpr size_t kSize = 4096;
  ByteReader& in_;
  char buf_[kSize];
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// The record buffer starts at this size. A longer record replaces it by one
// of twice the record's length when that is at most kEagerGrowthLimit;
// beyond, the buffer grows (doubling, up to twice the length) only as the
// record's bytes arrive, so that a corrupt length cannot claim gigabytes up
// front. Either way it is reused for every record that fits.
constexpr size_t kInitialRecordBuffer = 1024;
constexpr size_t kEagerGrowthLimit = size_t{1} << 20;
// Bytes requested from the source at a time while a long record is read.
constexpr size_t kReadStep = size_t{1} << 20;

Error EndOfInput(size_t got) { return Error(got == 0 ? "EOF" : "unexpected EOF"); }

// Reads a record of len bytes into the front of buf. The cause of a failure
// is the source's error or the end of input.
Result<void> ReadRecord(BufferedSource& src, size_t len, std::string& buf) {
  const size_t twice = 2 * len;
  if (len > buf.size() && twice <= kEagerGrowthLimit) {
    buf.clear();  // nothing in it needs to survive
    buf.resize(twice);
  }
  size_t got = 0;
  while (got < len) {
    const size_t want = std::min(len - got, kReadStep);
    if (buf.size() < got + want) buf.resize(std::min(std::max(got + want, 2 * buf.size()), twice));
    const size_t r = RV_TRY(src.ReadFull(buf.data() + got, want));
    got += r;
    if (r < want) return Fail(EndOfInput(got));
  }
  return {};
}

}  // namespace

Result<void> MarshallToJSON(const Context& ctx, const ReviewList& reviews, ByteWriter& out) {
  std::string data;
  for (const ReviewPtr& review : reviews) {
    if (std::optional<Error> err = ctx.Err()) return Fail(std::move(*err));
    data.clear();
    if (Result<void> r = formats::AppendMessageJson(*review, {}, &data); !r)
      return Fail(Errorf("cannot encode review data %w", r.error()));
    if (Result<void> r = out.Write(data); !r)
      return Fail(Errorf("cannot write data to out %w", r.error()));
    if (Result<void> r = out.Write("\n"); !r)
      return Fail(Errorf("cannot write data to out %w", r.error()));
  }
  return {};
}

Result<void> MarshallToProto(const Context& ctx, const ReviewList& reviews, ByteWriter& out) {
  std::string data;
  for (const ReviewPtr& review : reviews) {
    if (std::optional<Error> err = ctx.Err()) return Fail(std::move(*err));
    // The wire encoder would write text that is not UTF-8; readers of the
    // stream refuse it, so it is refused here.
    if (Result<void> r = formats::CheckUtf8Fields(*review); !r)
      return Fail(Errorf("cannot marshall data %w", r.error()));
    const size_t size = review->ByteSizeLong();
    if (size > INT_MAX)
      return Fail(Errorf("cannot marshall data %w",
                         Errorf("review of %v bytes is too large to encode", size)));
    data.clear();
    {
      google::protobuf::io::StringOutputStream stream(&data);
      google::protobuf::io::CodedOutputStream coded(&stream);
      coded.SetSerializationDeterministic(true);
      review->SerializeWithCachedSizes(&coded);
      if (coded.HadError())
        return Fail(Errorf("cannot marshall data %w", Error("cannot encode review")));
    }
    const auto n = static_cast<uint32_t>(data.size());
    const char length[4] = {static_cast<char>(n), static_cast<char>(n >> 8),
                            static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    if (Result<void> r = out.Write(std::string_view(length, 4)); !r)
      return Fail(Errorf("cannot write message length %w", r.error()));
    if (Result<void> r = out.Write(data); !r)
      return Fail(Errorf("cannot write message %w", r.error()));
  }
  return {};
}

Result<ReviewList> UnmarshallProto(const Context& ctx, ByteReader& in) {
  BufferedSource src(in);
  std::string record(kInitialRecordBuffer, '\0');
  ReviewList reviews;
  reviews.reserve(1024);
  for (;;) {
    if (std::optional<Error> err = ctx.Err()) return Fail(Errorf("canceled %w", *err));
    unsigned char head[4];
    Result<size_t> got = src.ReadFull(reinterpret_cast<char*>(head), 4);
    if (!got) return Fail(Errorf("cannot read data %w", got.error()));
    if (*got == 0) return reviews;
    if (*got < 4) return Fail(Errorf("cannot read data %w", EndOfInput(*got)));
    const size_t len =
        head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<size_t>(head[3]) << 24);
    if (Result<void> r = ReadRecord(src, len, record); !r)
      return Fail(Errorf("cannot read data %w", r.error()));
    auto review = std::make_shared<proto::Review>();
    if (len > INT_MAX)
      return Fail(Errorf("cannot unmarshal proto data %w",
                         Errorf("record of %v bytes is too large to decode", len)));
    if (!review->ParseFromArray(record.data(), static_cast<int>(len)))
      return Fail(Errorf("cannot unmarshal proto data %w", Error("invalid wire-format data")));
    reviews.push_back(std::move(review));
  }
}

}  // namespace rv::engine
