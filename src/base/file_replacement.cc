#include "base/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/uuid.h"

namespace rv {
namespace {

// Syncs and closes a descriptor it owns; the writer above it has flushed.
class SyncingWriter final : public ByteWriter {
 public:
  SyncingWriter(int fd, std::unique_ptr<ByteWriter> inner, std::string path)
      : fd_(fd), inner_(std::move(inner)), path_(std::move(path)) {}
  Result<void> Write(std::string_view data) override { return inner_->Write(data); }
  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    Result<void> flushed = inner_->Close();
    const int synced = flushed ? ::fsync(fd_) : 0;
    const int err = errno;
    ::close(fd_);
    if (!flushed) return flushed;
    if (synced != 0) return Fail(SysError("sync", path_, err));
    return {};
  }

 private:
  int fd_;
  std::unique_ptr<ByteWriter> inner_;  // does not own fd_
  std::string path_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<FileReplacement>> FileReplacement::Create(const std::string& path,
                                                                 int mode) {
  std::string target = path;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Fail(SysError("open", path, errno));
  struct stat link {};
  const bool dangling = !exists && ::lstat(path.c_str(), &link) == 0;
  if ((exists && !S_ISREG(st.st_mode)) || dangling) {
    // Written in place, as before: a device or pipe has no content to keep,
    // and a dangling symlink is created where it points.
    std::unique_ptr<ByteWriter> writer = RV_TRY(CreateFileWriter(path, mode));
    return std::unique_ptr<FileReplacement>(new FileReplacement(std::move(writer), path, ""));
  }
  if (exists && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
      return Fail(SysError("resolve", path, errno));
    target = resolved;
  }

  // A file the user made read-only stays refused, as a plain write would
  // have it.
  if (exists && ::access(target.c_str(), W_OK) != 0) return Fail(SysError("open", path, errno));

  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // The random end of a new UUID: only uniqueness matters (O_EXCL checks it).
    const std::string uuid = RV_TRY(NewUUID());
    temp = folder + "." + base + "." + uuid.substr(24) + ".part";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : mode);
    if (fd >= 0 || (errno == EEXIST && attempt < 100)) continue;
    const int err = errno;
    const bool no_new_file = err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG;
    if (!no_new_file || (!exists && err != ENAMETOOLONG)) {
      // Named by the path: the hidden file is nothing the user asked for.
      return Fail(SysError("open", path, err));
    }
    // The folder takes no new file (or no longer name) but the file may be
    // written: the content is held until the commit writes it over the file.
    auto held = std::unique_ptr<FileReplacement>(new FileReplacement(nullptr, target, ""));
    held->writer_ = NewStringWriter(&held->held_);
    held->held_mode_ = mode;
    return held;
  }
  if (exists) {
    if (::fchmod(fd, st.st_mode & 07777) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Fail(SysError("chmod", path, err));
    }
    // Keeps the owner where the process may (as root); elsewhere the new
    // file is the process's own, as any file it writes.
    (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  auto writer = std::make_unique<SyncingWriter>(fd, NewFdWriter(fd, path), path);
  return std::unique_ptr<FileReplacement>(
      new FileReplacement(std::move(writer), std::move(target), std::move(temp)));
}

FileReplacement::~FileReplacement() {
  if (!done_) Abandon();
}

void FileReplacement::Abandon() {
  done_ = true;
  (void)writer_->Close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> FileReplacement::Commit() {
  if (done_) return Fail(Errorf("commit %s: already done", target_));
  Result<void> closed = writer_->Close();
  done_ = true;
  if (held_mode_) {
    std::unique_ptr<ByteWriter> out = RV_TRY(CreateFileWriter(target_, *held_mode_));
    RV_TRY(out->Write(held_));
    return out->Close();
  }
  if (temp_.empty()) return closed;
  if (closed && ::rename(temp_.c_str(), target_.c_str()) != 0) {
    closed = Fail(SysError("rename", target_, errno));
  }
  if (!closed) ::unlink(temp_.c_str());
  return closed;
}

}  // namespace rv
