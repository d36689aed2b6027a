#include "formats/review_stream.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "formats/proto_utf8.h"

namespace rv::formats {

Result<void> AppendStreamRecord(const proto::Review& review, std::string* out) {
  RV_TRY(CheckUtf8Fields(review));
  const size_t size = review.ByteSizeLong();
  if (size > kMaxStreamRecord)
    return Fail(Errorf("review of %v bytes is too large to encode", size));
  const auto n = static_cast<uint32_t>(size);
  const char length[kStreamLengthBytes] = {static_cast<char>(n), static_cast<char>(n >> 8),
                                           static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  const size_t at = out->size();
  out->append(length, kStreamLengthBytes);
  out->resize(at + kStreamLengthBytes + size);
  bool failed;
  {
    google::protobuf::io::ArrayOutputStream stream(out->data() + at + kStreamLengthBytes,
                                                   static_cast<int>(size));
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    review.SerializeWithCachedSizes(&coded);
    failed = coded.HadError();
  }
  if (failed) {
    out->resize(at);
    return Fail(Error("cannot encode review"));
  }
  return {};
}

Result<void> CheckStreamRecordLength(size_t length) {
  if (length > kMaxStreamRecord)
    return Fail(Errorf("record of %v bytes is too large to decode", length));
  return {};
}

Result<void> DecodeStreamRecord(std::string_view record, proto::Review* review) {
  RV_TRY(CheckStreamRecordLength(record.size()));
  if (!review->ParseFromArray(record.data(), static_cast<int>(record.size())))
    return Fail(Error("invalid wire-format data"));
  return {};
}

ReviewStreamReader::ReviewStreamReader(ByteReader& in)
    : in_(in), record_(kInitialRecordBuffer, '\0') {}

Result<size_t> ReviewStreamReader::ReadFull(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (pos_ == end_) {
      if (eof_) break;
      // A request at least as large as the buffer goes to the source
      // directly instead of being copied twice.
      const bool direct = n - got >= kSourceBuffer;
      char* into = direct ? dst + got : source_;
      const size_t r = RV_TRY(in_.Read(into, direct ? n - got : kSourceBuffer));
      if (r == 0) {
        eof_ = true;
        break;
      }
      if (direct) {
        got += r;
        continue;
      }
      pos_ = 0;
      end_ = r;
    }
    const size_t take = std::min(n - got, end_ - pos_);
    std::memcpy(dst + got, source_ + pos_, take);
    pos_ += take;
    got += take;
  }
  return got;
}

namespace {

Error EndOfInput(size_t got) { return Error(got == 0 ? "EOF" : "unexpected EOF"); }

}  // namespace

Result<std::string_view> ReviewStreamReader::RecordBytes(size_t length) {
  // The buffer grows only once the bytes it holds have arrived, so that
  // the memory claimed (and filled) for a record is at most twice what the
  // input gave: a corrupt length costs what its few bytes cost.
  size_t got = 0;
  while (got < length) {
    if (got == record_.size()) record_.resize(std::min(2 * record_.size(), 2 * length));
    const size_t want = std::min(length, record_.size()) - got;
    const size_t r = RV_TRY(ReadFull(record_.data() + got, want));
    got += r;
    if (r < want) return Fail(EndOfInput(got));
  }
  return std::string_view(record_.data(), length);
}

Result<std::optional<size_t>> ReviewStreamReader::NextLength() {
  unsigned char head[kStreamLengthBytes];
  const size_t got = RV_TRY(ReadFull(reinterpret_cast<char*>(head), kStreamLengthBytes));
  if (got == 0) return std::nullopt;
  if (got < kStreamLengthBytes) return Fail(EndOfInput(got));
  return head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<size_t>(head[3]) << 24);
}

Result<std::optional<std::string_view>> ReviewStreamReader::NextRecord() {
  const std::optional<size_t> length = RV_TRY(NextLength());
  if (!length) return std::nullopt;
  // A record that cannot be decoded is not read: its bytes would cost up to
  // 4 GiB of reading and memory before the refusal.
  RV_TRY(CheckStreamRecordLength(*length));
  return RV_TRY(RecordBytes(*length));
}

Result<bool> ReviewStreamReader::Next(proto::Review* review) {
  const std::optional<std::string_view> record = RV_TRY(NextRecord());
  if (!record) return false;
  RV_TRY(DecodeStreamRecord(*record, review));
  return true;
}

}  // namespace rv::formats
