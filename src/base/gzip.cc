#include "base/gzip.h"

#include <zlib.h>

#include <vector>

#include "base/format.h"

namespace rv {
namespace {

constexpr size_t kChunk = 1 << 16;

Error ZError(std::string_view what, int code, const z_stream& z) {
  return Errorf("gzip: %s: %s", what, z.msg ? z.msg : zError(code));
}

class GzipReader final : public ByteReader {
 public:
  explicit GzipReader(std::unique_ptr<ByteReader> in) : in_(std::move(in)), buf_(kChunk) {
    init_ = inflateInit2(&z_, 15 + 16);
  }
  ~GzipReader() override { inflateEnd(&z_); }

  // Reads the fixed part of the first member's header now, so that an input
  // that is not gzip fails before any data is asked for. The bytes stay
  // buffered for inflate.
  Result<void> ReadHeader() {
    constexpr size_t kFixed = 10;
    size_t have = 0;
    while (have < kFixed) {
      const size_t got = RV_TRY(in_->Read(buf_.data() + have, buf_.size() - have));
      if (got == 0) break;
      have += got;
    }
    if (have == 0) return Fail(Error("EOF"));
    if (have < kFixed) return Fail(Error("unexpected EOF"));
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
    if (b[0] != 0x1f || b[1] != 0x8b || b[2] != 8) return Fail(Error("gzip: invalid header"));
    z_.next_in = reinterpret_cast<Bytef*>(buf_.data());
    z_.avail_in = static_cast<uInt>(have);
    return {};
  }

  Result<size_t> Read(char* out, size_t n) override {
    if (init_ != Z_OK) return Fail(ZError("init", init_, z_));
    if (n == 0) return 0;
    const uInt want = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = want;
    while (z_.avail_out == want) {
      if (z_.avail_in == 0) {
        if (eof_) {
          // An empty input is not a gzip stream either.
          if (in_member_ || members_ == 0) return Fail(Error("gzip: unexpected EOF"));
          return 0;
        }
        const size_t got = RV_TRY(in_->Read(buf_.data(), buf_.size()));
        if (got == 0) {
          eof_ = true;
          continue;
        }
        z_.next_in = reinterpret_cast<Bytef*>(buf_.data());
        z_.avail_in = static_cast<uInt>(got);
      }
      if (!in_member_) {
        in_member_ = true;
        ++members_;
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // One member ends; another may follow in the same input.
        in_member_ = false;
        inflateReset(&z_);
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
        return Fail(ZError("invalid data", rc, z_));
      }
    }
    return static_cast<size_t>(want - z_.avail_out);
  }

 private:
  std::unique_ptr<ByteReader> in_;
  std::vector<char> buf_;
  z_stream z_{};
  int init_;
  bool in_member_ = false;
  bool eof_ = false;
  size_t members_ = 0;
};

class GzipWriter final : public ByteWriter {
 public:
  explicit GzipWriter(std::unique_ptr<ByteWriter> out) : out_(std::move(out)), buf_(kChunk) {
    init_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  ~GzipWriter() override {
    (void)Close();
    deflateEnd(&z_);
  }
  Result<void> Write(std::string_view data) override {
    if (init_ != Z_OK) return Fail(ZError("init", init_, z_));
    if (closed_) return Fail(Error("gzip: write after close"));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    return Pump(Z_NO_FLUSH);
  }
  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    if (init_ != Z_OK) return Fail(ZError("init", init_, z_));
    auto finished = Pump(Z_FINISH);
    auto closed = out_->Close();
    if (!finished) return finished;
    return closed;
  }

 private:
  Result<void> Pump(int flush) {
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      z_.avail_out = static_cast<uInt>(buf_.size());
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return Fail(ZError("deflate", rc, z_));
      const size_t have = buf_.size() - z_.avail_out;
      if (have) RV_TRY(out_->Write(std::string_view(buf_.data(), have)));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) return {};
    }
  }
  std::unique_ptr<ByteWriter> out_;
  std::vector<char> buf_;
  z_stream z_{};
  int init_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<ByteReader>> OpenGzipReader(std::unique_ptr<ByteReader> in) {
  auto reader = std::make_unique<GzipReader>(std::move(in));
  RV_TRY(reader->ReadHeader());
  return std::unique_ptr<ByteReader>(std::move(reader));
}

std::unique_ptr<ByteReader> NewGzipReader(std::unique_ptr<ByteReader> in) {
  return std::make_unique<GzipReader>(std::move(in));
}

std::unique_ptr<ByteWriter> NewGzipWriter(std::unique_ptr<ByteWriter> out) {
  return std::make_unique<GzipWriter>(std::move(out));
}

}  // namespace rv
