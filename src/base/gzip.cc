#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/parallel.h"
#include "base/worker_pool.h"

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

// One member compressed in blocks on several threads. Each block is a raw
// deflate stream primed with the 32 KiB of input before it, ended by a sync
// flush (the last by the final block), so that the blocks joined are one
// deflate stream; the member's checksum is the blocks' checksums combined.
// The header is the one zlib writes (no name, time 0, unix). Output that
// fits in one block is one deflate run over all of it, as GzipWriter's.
class ParallelGzipWriter final : public ByteWriter {
 public:
  explicit ParallelGzipWriter(std::unique_ptr<ByteWriter> out)
      : out_(std::move(out)), in_flight_(static_cast<size_t>(std::max(ProcessorCount(), 1))) {}
  ~ParallelGzipWriter() override { (void)Close(); }

  Result<void> Write(std::string_view data) override {
    if (closed_) return Fail(Error("gzip: write after close"));
    if (error_) return Fail(*error_);
    // A full block goes once more input follows it: the last block, even a
    // full one, ends the stream.
    while (!data.empty()) {
      if (pending_.size() == kBlock) RV_TRY(Submit(/*last=*/false));
      const size_t take = std::min(data.size(), kBlock - pending_.size());
      pending_.append(data.substr(0, take));
      data.remove_prefix(take);
    }
    return {};
  }

  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    Result<void> finished = error_ ? Fail(*error_) : Submit(/*last=*/true);
    while (finished && !jobs_.empty()) finished = WriteOldest();
    if (finished) finished = WriteTrailer();
    jobs_.clear();  // joins what a failure left running
    auto closed = out_->Close();
    if (!finished) return finished;
    return closed;
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  static constexpr size_t kWindow = 1 << 15;

  struct Job {
    std::string input, dictionary, output;
    bool last = false;
    uLong crc = 0;
    std::optional<Error> error;
    std::optional<TaskBeside> compressing;
  };

  static void Compress(Job& job) {
    job.crc = crc32(0, reinterpret_cast<const Bytef*>(job.input.data()),
                    static_cast<uInt>(job.input.size()));
    z_stream z{};
    int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      job.error = ZError("init", rc, z);
      return;
    }
    if (!job.dictionary.empty()) {
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(job.dictionary.data()),
                           static_cast<uInt>(job.dictionary.size()));
    }
    job.output.resize(deflateBound(&z, static_cast<uLong>(job.input.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(job.input.data());
    z.avail_in = static_cast<uInt>(job.input.size());
    z.next_out = reinterpret_cast<Bytef*>(job.output.data());
    z.avail_out = static_cast<uInt>(job.output.size());
    rc = deflate(&z, job.last ? Z_FINISH : Z_SYNC_FLUSH);
    if (rc != (job.last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) {
      job.error = ZError("deflate", rc, z);
    }
    job.output.resize(job.output.size() - z.avail_out);
    deflateEnd(&z);
  }

  // Hands the pending input to a pool thread (it is compressed on the
  // calling thread when none took it before it is written), writing the
  // oldest block first while as many are in flight as there are processors.
  Result<void> Submit(bool last) {
    if (!header_written_) {
      static constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
      RV_TRY(Report(out_->Write(std::string_view(kHeader, sizeof kHeader))));
      header_written_ = true;
    }
    while (jobs_.size() >= in_flight_) RV_TRY(WriteOldest());
    Job& job = jobs_.emplace_back();
    job.input.swap(pending_);
    job.dictionary = previous_tail_;
    job.last = last;
    const size_t keep = std::min(job.input.size(), kWindow);
    previous_tail_.assign(job.input, job.input.size() - keep, keep);
    pending_.reserve(kBlock);
    total_ += job.input.size();
    if (last && jobs_.size() == 1) {
      Compress(job);
      return {};
    }
    job.compressing.emplace([&job] { Compress(job); });
    return {};
  }

  Result<void> WriteOldest() {
    Job& job = jobs_.front();
    if (job.compressing) job.compressing->Wait();
    if (job.error) return Report(Fail(*job.error));
    crc_ = crc32_combine(crc_, job.crc, static_cast<z_off_t>(job.input.size()));
    RV_TRY(Report(out_->Write(job.output)));
    jobs_.pop_front();
    return {};
  }

  Result<void> WriteTrailer() {
    char trailer[8];
    const auto size = static_cast<uint32_t>(total_);
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<char>(crc_ >> (8 * i));
      trailer[4 + i] = static_cast<char>(size >> (8 * i));
    }
    return Report(out_->Write(std::string_view(trailer, sizeof trailer)));
  }

  // Keeps the first failure: every later call returns it.
  Result<void> Report(Result<void> r) {
    if (!r && !error_) error_ = r.error();
    return r;
  }

  std::unique_ptr<ByteWriter> out_;
  const size_t in_flight_;
  std::string pending_, previous_tail_;
  std::deque<Job> jobs_;  // in input order; a deque keeps each job in place
  uLong crc_ = 0;
  uint64_t total_ = 0;
  bool header_written_ = false;
  bool closed_ = false;
  std::optional<Error> error_;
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

std::unique_ptr<ByteWriter> NewParallelGzipWriter(std::unique_ptr<ByteWriter> out) {
  return std::make_unique<ParallelGzipWriter>(std::move(out));
}

}  // namespace rv
