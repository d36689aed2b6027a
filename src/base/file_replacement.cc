#include "base/file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/file_replacement_seam.h"
#include "base/format.h"
#include "base/link_walk.h"
#include "base/uuid.h"

namespace rv {
namespace {

constexpr size_t kSuffixHex = 12;  // the random part of the hidden name

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the hidden files of earlier replacements of `base` in `folder`
// whose writer is gone: a live writer holds its file's lock until it
// commits, so only a file whose lock can be taken is removed. Best effort:
// what cannot be opened or locked is left.
void RemoveLeftovers(const std::string& folder, const std::string& base) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = "." + base + ".";
  constexpr std::string_view kEnd = ".part";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + kSuffixHex + kEnd.size() || !name.starts_with(prefix) ||
        !name.ends_with(kEnd) || !IsHex(name.substr(prefix.size(), kSuffixHex))) {
      continue;
    }
    const std::string path = folder + std::string(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {
    }, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// Whether the file carries attributes a new file would not take: ACLs,
// capabilities, users' attributes. The security label is set on every new
// file by the system's policy, so it alone is no reason.
bool HasExtendedAttributes(const std::string& path) {
  const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return false;
  std::vector<char> names(static_cast<size_t>(size));
  const ssize_t got = ::listxattr(path.c_str(), names.data(), names.size());
  // Changed in between: count it as carrying some.
  if (got < 0) return true;
  for (ssize_t at = 0; at < got;) {
    const std::string_view name(names.data() + at);
    if (name != "security.selinux") return true;
    at += static_cast<ssize_t>(name.size()) + 1;
  }
  return false;
}

CreateSeam the_seam;

// The seam's call after a file is made by name, if a test set one.
void AfterCreate(const std::string& path) {
  if (the_seam.after_create != nullptr) the_seam.after_create(path);
}

// An unnamed file in TMPDIR (or /tmp) that holds content until it is
// copied; it goes with its descriptor.
int UnnamedTempFile() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  int fd =
      the_seam.named_temp_file ? -1 : ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/.reviewer-XXXXXX";
  // An interrupt between the two would leave the name: it waits.
  std::unique_lock<std::mutex> hold = HoldOffInterrupts();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) {
    AfterCreate(name);
    ::unlink(name.c_str());
  }
  return fd;
}

// Copies all of `from` (from its start) to `to`, at `to`'s offset.
Result<void> CopyContent(int from, int to, const std::string& shown) {
  loff_t at = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, &at, to, nullptr, size_t{1} << 30, 0);
    if (n == 0) return {};
    if (n > 0 || errno == EINTR) continue;
    // Not across these file systems: a plain copy from where it got to.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return Fail(SysError("write", shown, errno));
  }
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", shown, errno));
    if (n == 0) return {};
    if (Result<void> w = WriteAll(to, std::string_view(buf.data(), static_cast<size_t>(n))); !w)
      return Fail(Errorf("write %s: %s", shown, w.error().Message()));
    at += n;
  }
}

// Allocates the blocks of 0..length in `fd` without changing its size or
// its bytes, so that overwriting them finds room. False when the file
// system cannot reserve (nothing reserved then); a failure reserves
// nothing either.
Result<bool> Reserve(int fd, off_t length, const std::string& shown) {
  if (length == 0) return true;
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
    const int err = errno;
    // Some file systems keep what they got before running out: blocks past
    // the end, which a cut to the file's own size gives back.
    struct stat st {};
    if (::fstat(fd, &st) == 0) (void)::ftruncate(fd, st.st_size);
    return Fail(Errorf("write %s: %s; the earlier file is kept", shown, std::strerror(err)));
  }
}

}  // namespace

void SetCreateSeamForTesting(const CreateSeam& seam) { the_seam = seam; }

Result<std::unique_ptr<FileReplacement>> FileReplacement::Create(const std::string& path, int mode,
                                                                 CommitSync sync) {
  auto r = std::unique_ptr<FileReplacement>(new FileReplacement);
  r->sync_ = sync;
  r->shown_ = path;
  r->target_ = path;
  r->create_mode_ = mode;
  struct stat st {};
  // The kernel's lookup before the walk: it refuses to follow a link that
  // the walk would (another user's, in a sticky folder).
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Fail(SysError("open", path, errno));
  const LinkWalk walk = RV_TRY(WalkLinks(path));
  if (walk.descriptor) {
    // A descriptor the user gave the run ("> f", "3>> f") is written as
    // the implicit standard output is, at its offset: replacing the file
    // it holds would drop what the shell and earlier commands put there.
    r->writer_ = NewFdWriter(RV_TRY(OutputDescriptor(path, *walk.descriptor)), path);
    return r;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // Written in place, as before: a device or pipe has no content to keep.
    r->writer_ = RV_TRY(CreateFileWriter(path, mode));
    return r;
  }
  // A link, dangling or not, is left as it is: the file it leads to is
  // the one put in place.
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    r->target_ = walk.path;
    if (!exists) {
      // What the kernel would refuse to make is not made: a file where
      // the link's text asks for a folder ("dirx/"), or one that the walk
      // reached by a ".." past a missing folder, where the kernel finds
      // nothing (it may be a file of the user's, not to be replaced).
      if (walk.names_folder) return Fail(SysError("open", path, EISDIR));
      struct stat reached {};
      if (::lstat(r->target_.c_str(), &reached) == 0) return Fail(SysError("open", path, ENOENT));
    }
  }

  // A file the user made read-only stays refused, as a plain write would
  // have it.
  if (exists && ::access(r->target_.c_str(), W_OK) != 0) return Fail(SysError("open", path, errno));

  const size_t slash = r->target_.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : r->target_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? r->target_ : r->target_.substr(slash + 1);
  RemoveLeftovers(folder, base);
  r->placing_ = exists && (st.st_nlink > 1 || HasExtendedAttributes(r->target_)) ? Placing::kCopy
                                                                                 : Placing::kRename;
  if (const int err = RV_TRY(r->CreateHidden(folder, base, exists ? 0600 : mode)); err != 0) {
    // The folder takes no new file (or no longer name) but the file may be
    // written: the content waits elsewhere until the commit copies it.
    if (!exists && err != ENAMETOOLONG) return Fail(SysError("open", path, err));
    r->fd_ = UnnamedTempFile();
    if (r->fd_ < 0) return Fail(SysError("open", path, err));
    r->placing_ = Placing::kCopy;
  }
  if (exists && r->placing_ == Placing::kRename) {
    struct stat made {};
    // The owner first: a change of owner clears the set-id bits of a mode.
    const bool owner_taken =
        ::fstat(r->fd_, &made) == 0 && ((made.st_uid == st.st_uid && made.st_gid == st.st_gid) ||
                                        ::fchown(r->fd_, st.st_uid, st.st_gid) == 0);
    if (!owner_taken) {
      // Another user's file (writable by its group, say): a new file would
      // be this process's own, so the content is copied over it instead.
      r->placing_ = Placing::kCopy;
    } else if (::fchmod(r->fd_, st.st_mode & 07777) != 0) {
      return Fail(SysError("chmod", path, errno));
    }
  }
  r->writer_ = NewFdWriter(r->fd_, path);
  return r;
}

Result<int> FileReplacement::CreateHidden(const std::string& folder, const std::string& base,
                                          int mode) {
  for (int attempt = 0;; ++attempt) {
    // The random end of a new UUID: only uniqueness matters (O_EXCL checks it).
    const std::string uuid = RV_TRY(NewUUID());
    temp_ = folder + "." + base + "." + uuid.substr(uuid.size() - kSuffixHex) + ".part";
    // An interrupt waits until the new file is entered for removal: one
    // that came between would leave it.
    std::unique_lock<std::mutex> hold = HoldOffInterrupts();
    const int fd = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      AfterCreate(temp_);
      // Locked until the commit: a later run removes it only once this
      // one is gone. Another run judging it as a leftover holds the lock
      // for a moment and removes it: that name is left to it.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK && attempt < 100) {
        ::close(fd);
        continue;
      }
      fd_ = fd;
      removed_on_interrupt_.emplace(temp_);
      return 0;
    }
    if (errno == EEXIST && attempt < 100) continue;
    const int err = errno;
    temp_.clear();
    // Named by the path: the hidden file is nothing the user asked for.
    if (err != EACCES && err != EPERM && err != EROFS && err != ENAMETOOLONG)
      return Fail(SysError("open", shown_, err));
    return err;
  }
}

FileReplacement::~FileReplacement() {
  if (done_) return;
  // A Create that failed half-way has no writer yet.
  if (writer_) (void)writer_->Close();
  Release();
}

void FileReplacement::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  removed_on_interrupt_.reset();
}

Result<void> FileReplacement::Commit() {
  if (done_) return Fail(Errorf("commit %s: already done", shown_));
  done_ = true;
  Result<void> closed = writer_->Close();
  if (placing_ == Placing::kInPlace) return closed;
  if (closed && placing_ == Placing::kRename && sync_ == CommitSync::kSynced && ::fsync(fd_) != 0) {
    closed = Fail(SysError("sync", shown_, errno));
  }
  if (!closed) {
    Release();
    return closed;
  }
  std::unique_lock<std::mutex> hold = HoldOffInterrupts();
  if (placing_ == Placing::kRename) {
    if (::rename(temp_.c_str(), target_.c_str()) == 0) {
      temp_.clear();
      Release();
      return {};
    }
    const int err = errno;
    // A sticky folder refuses to rename over another user's file that the
    // process may still write, and no rename replaces a mount point (a
    // bind-mounted file: EBUSY, or EXDEV across the mount): the copy below
    // does what a plain write does.
    if (err != EPERM && err != EACCES && err != EBUSY && err != EXDEV) {
      Release();
      return Fail(SysError("rename", target_, err));
    }
  }
  Result<void> copied = CopyOver();
  Release();
  return copied;
}

Result<void> FileReplacement::CopyOver() {
  struct stat content {};
  if (::fstat(fd_, &content) != 0) return Fail(SysError("stat", shown_, errno));
  const off_t length = content.st_size;
  // The limit would stop the copy half-way, the file cut.
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(length) > limit.rlim_cur) {
    return Fail(Errorf("write %s: %s; the earlier file is kept", shown_, std::strerror(EFBIG)));
  }
  const int out = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, create_mode_);
  if (out < 0) return Fail(SysError("open", shown_, errno));
  // The room is taken before the first byte is overwritten: a full disk
  // then fails the commit with the earlier file whole. Without a
  // reservation the file is emptied first, as a plain write would.
  Result<void> copied;
  if (Result<bool> reserved = Reserve(out, length, shown_); !reserved) {
    copied = Fail(reserved.error());
  } else if (!*reserved && ::ftruncate(out, 0) != 0) {
    copied = Fail(SysError("truncate", shown_, errno));
  } else {
    copied = CopyContent(fd_, out, shown_);
    if (copied && ::ftruncate(out, length) != 0) copied = Fail(SysError("truncate", shown_, errno));
  }
  if (copied && sync_ == CommitSync::kSynced && ::fsync(out) != 0)
    copied = Fail(SysError("sync", shown_, errno));
  if (::close(out) != 0 && copied) copied = Fail(SysError("close", shown_, errno));
  return copied;
}

}  // namespace rv
