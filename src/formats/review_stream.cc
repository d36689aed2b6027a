#include "formats/review_stream.h"

#include "base/format.h"
#include "formats/proto_utf8.h"

namespace rv::formats {

Result<void> AppendStreamRecord(const proto::Review& review, std::string* out) {
  RV_TRY(CheckUtf8Fields(review));
  const size_t size = review.ByteSizeLong();
  if (size > UINT32_MAX) return Fail(Errorf("review of %v bytes is too large for a record", size));
  const uint32_t n = static_cast<uint32_t>(size);
  const char len[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
  out->append(len, 4);
  const size_t at = out->size();
  out->resize(at + size);
  if (!review.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out->data() + at))) {
    out->resize(at - 4);
    return Fail(Error("cannot encode review"));
  }
  return {};
}

Result<size_t> ReviewStreamReader::ReadUpTo(size_t n) {
  constexpr size_t kStep = 1 << 20;
  size_t got = 0;
  while (got < n) {
    const size_t want = std::min(n - got, kStep);
    const size_t at = buf_.size();
    buf_.resize(at + want);
    const size_t r = RV_TRY(in_.Read(buf_.data() + at, want));
    buf_.resize(at + r);
    if (r == 0) break;
    got += r;
  }
  return got;
}

Result<bool> ReviewStreamReader::Next(proto::Review* review) {
  buf_.clear();
  const size_t head = RV_TRY(ReadUpTo(4));
  if (head == 0) return false;
  if (head < 4)
    return Fail(Errorf("record %v: stream ends inside the record length", records_ + 1));
  const auto* p = reinterpret_cast<const uint8_t*>(buf_.data());
  const uint32_t len = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  buf_.clear();
  const size_t got = RV_TRY(ReadUpTo(len));
  if (got < len)
    return Fail(Errorf("record %v: stream ends after %v of %v bytes", records_ + 1, got, len));
  ++records_;
  review->Clear();
  if (!review->ParseFromString(buf_))
    return Fail(Errorf("record %v: malformed review data", records_));
  return true;
}

}  // namespace rv::formats
