#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/interrupts.h"
#include "base/link_walk.h"
#include "base/start_descriptors.h"
#include "base/unique_fd.h"

namespace rv {
namespace {

class FdReader final : public ByteReader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_.Get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(SysError("read", path_, errno));
    }
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Buffers writes to a descriptor; one write(2) per flushed buffer.
class FdWriter final : public ByteWriter {
 public:
  // owned says whether Close also closes the descriptor; stdout and other borrowed descriptors are
  // only flushed.
  FdWriter(int fd, std::string path, bool owned) : fd_(fd), path_(std::move(path)), owned_(owned) {
    buf_.reserve(kBufSize);
  }
  // Any error from the final flush or close is dropped here; callers must call Close themselves to
  // see it.
  ~FdWriter() override { (void)Close(); }
  Result<void> Write(std::string_view data) override {
    if (closed_) return Fail(Errorf("write %s: file already closed", path_));
    // With 60000 bytes buffered, a 10000-byte write overflows 65536: the buffer is flushed first
    // and the new bytes then buffered. A write of 70000 bytes is flushed and then sent directly,
    // without going through the buffer.
    if (buf_.size() + data.size() > kBufSize) {
      RV_TRY(Flush());
      if (data.size() >= kBufSize) return WriteData(data);
    }
    buf_.append(data);
    return {};
  }
  Result<void> Close() override {
    if (closed_) return {};
    // closed_ is set before flushing, so after a failed Close a second Close returns success.
    closed_ = true;
    auto flushed = Flush();
    // A close error is reported only when the flush succeeded; a flush error takes precedence.
    if (owned_ && ::close(fd_) != 0 && flushed) return Fail(SysError("close", path_, errno));
    return flushed;
  }

 private:
  static constexpr size_t kBufSize = 1 << 16;
  Result<void> Flush() {
    auto r = WriteData(buf_);
    // The buffer is emptied even when the write failed, so the unwritten bytes are dropped rather
    // than retried.
    buf_.clear();
    return r;
  }
  Result<void> WriteData(std::string_view data) {
    if (auto r = WriteAll(fd_, data); !r)
      return Fail(Errorf("write %s: %s", path_, r.error().Message()));
    return {};
  }
  int fd_;
  std::string path_;
  bool owned_;
  bool closed_ = false;
  std::string buf_;
};

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once the view is used up this returns 0, which readers treat as the end of the stream.
    n = std::min(n, data_.size());
    // An empty view may have no storage at all: memcpy takes no null.
    if (n > 0) std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

class StringWriter final : public ByteWriter {
 public:
  // out_ is not owned: the string must outlive the writer, and every Write appends to it.
  explicit StringWriter(std::string* out) : out_(out) {}
  Result<void> Write(std::string_view data) override {
    out_->append(data);
    return {};
  }
  Result<void> Close() override { return {}; }

 private:
  std::string* out_;
};

}  // namespace

Result<std::unique_ptr<ByteReader>> OpenFileReader(const std::string& path) {
  // This runs only when the start-up code reopened one of descriptors 0 to 2. If the path's links
  // then resolve to such a descriptor, the open fails with StandardStreamClosed instead of reading
  // from the reopened stream.
  if (ReopenedAtStart(0) || ReopenedAtStart(1) || ReopenedAtStart(2)) {
    // A path the walk cannot resolve is left to the open, which says why.
    if (Result<LinkWalk> walk = WalkLinks(path);
        walk && walk->descriptor && ReopenedAtStart(*walk->descriptor)) {
      return Fail(StandardStreamClosed(path, *walk->descriptor));
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return std::make_unique<FdReader>(fd, path);
}

Result<std::unique_ptr<ByteWriter>> CreateFileWriter(const std::string& path, int mode) {
  // mode applies only when the file is created; an existing file keeps its mode and is truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return std::make_unique<FdWriter>(fd, path, true);
}

std::unique_ptr<ByteWriter> NewFdWriter(int fd, std::string name) {
  // The name appears only in error messages.
  if (name.empty()) name = fd == 1 ? "/dev/stdout" : "fd";
  return std::make_unique<FdWriter>(fd, std::move(name), false);
}

Result<std::unique_ptr<ByteWriter>> NewStdoutWriter() {
  if (ReopenedAtStart(STDOUT_FILENO)) return Fail(StandardStreamClosed(STDOUT_FILENO));
  return NewFdWriter(STDOUT_FILENO);
}

std::unique_ptr<ByteReader> NewMemoryReader(std::string_view data) {
  return std::make_unique<MemoryReader>(data);
}

std::unique_ptr<ByteWriter> NewStringWriter(std::string* out) {
  return std::make_unique<StringWriter>(out);
}

// Loops until every byte is written, because write may accept only part of the data. Interrupted
// calls are retried.
Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      // The reader is gone: where the run takes SIGPIPE, this is where the
      // signal would have ended it.
      if (err == EPIPE) EndOnBrokenPipe();
      return Fail(Error(std::strerror(err)));
    }
    // No progress and no reason: stop rather than spin.
    if (n == 0) return Fail(Error("wrote nothing"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> WriteLine(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  return WriteAll(fd, line);
}

// _exit skips exit handlers and stdio flushing; a failure to write the message is ignored.
void Die(std::string_view message, int status) {
  (void)WriteLine(STDERR_FILENO, message);
  ::_exit(status);
}

void DieAbort(std::string_view message) {
  (void)WriteLine(STDERR_FILENO, message);
  std::abort();
}

Result<std::string> ReadAll(ByteReader& in) {
  std::string out;
  size_t len = 0;
  for (;;) {
    // Keeps at least 64 KiB free before each read, growing to at least double. Example: the first
    // pass makes 65536 bytes; once they are full, 131072.
    if (out.size() - len < 65536) out.resize(std::max<size_t>(out.size() * 2, len + 65536));
    const size_t n = RV_TRY(in.Read(out.data() + len, out.size() - len));
    if (n == 0) break;
    len += n;
  }
  out.resize(len);
  return out;
}

}  // namespace rv
