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
#include <utility>
#include <vector>

#include "base/file_replacement_seam.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/output_target.h"
#include "base/uuid.h"

namespace rv {
namespace {

constexpr size_t kSuffixHex = 12;  // the random part of the hidden name
// How long a copy over a file waits for another writer of it.
constexpr int kLockWaitMs = 10 * 60 * 1000;

ReplacementSeam the_seam;

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes `name` from `folder` only while it still names the file `held`
// (another may have taken the name since).
void RemoveIfStillNamed(int folder, const char* name, const struct stat& held) {
  struct stat named {};
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    ::unlinkat(folder, name, 0);
  }
}

// Removes the hidden files of earlier replacements of `base` in `folder`
// whose writer is gone: a live writer holds its file's lock until it
// commits, so only a file whose lock can be taken is removed. Best effort:
// what cannot be opened or locked is left, and a folder that may not be
// read is not searched.
void RemoveLeftovers(int folder, const std::string& base) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  const std::string prefix = "." + base + ".";
  constexpr std::string_view kEnd = ".part";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + kSuffixHex + kEnd.size() || !name.starts_with(prefix) ||
        !name.ends_with(kEnd) || !IsHex(name.substr(prefix.size(), kSuffixHex))) {
      continue;
    }
    const int fd = ::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode))
      RemoveIfStillNamed(folder, entry->d_name, held);
    ::close(fd);
  }
  ::closedir(dir);
}

// Whether the file carries attributes a new file would not take: ACLs,
// capabilities, users' attributes. The security label is set on every new
// file by the system's policy, so it alone is no reason. Read through the
// folder's descriptor by its /proc name: a descriptor open with O_PATH
// lists none itself.
bool HasExtendedAttributes(int folder, const std::string& name, bool names_object) {
  const std::string at = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  auto list = [&](char* out, size_t size) {
    return names_object ? ::listxattr(at.c_str(), out, size) : ::llistxattr(at.c_str(), out, size);
  };
  const ssize_t size = list(nullptr, 0);
  if (size == 0 || (size < 0 && (errno == ENOTSUP || errno == ENODATA))) return false;
  // Not known (no /proc to read them through): a copy in place keeps them.
  if (size < 0) return true;
  std::vector<char> names(static_cast<size_t>(size));
  const ssize_t got = list(names.data(), names.size());
  // Changed in between: count it as carrying some.
  if (got < 0) return true;
  for (ssize_t at_name = 0; at_name < got;) {
    const std::string_view one(names.data() + at_name);
    if (one != "security.selinux") return true;
    at_name += static_cast<ssize_t>(one.size()) + 1;
  }
  return false;
}

// The seam's call after a file is made by name, if a test set one.
void AfterCreate(int folder, const std::string& name) {
  if (the_seam.after_create != nullptr) the_seam.after_create(folder, name);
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
    AfterCreate(AT_FDCWD, name);
    ::unlink(name.c_str());
  }
  return fd;
}

// Copies all of `from` (from its start) to `to`, at `to`'s offset.
Result<void> CopyContent(int from, int to, const std::string& shown) {
  const size_t piece = the_seam.copy_piece > 0 ? the_seam.copy_piece : size_t{1} << 30;
  bool first = true;
  auto after_piece = [&first] {
    if (first && the_seam.after_first_copy_piece != nullptr) the_seam.after_first_copy_piece();
    first = false;
  };
  loff_t at = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, &at, to, nullptr, piece, 0);
    if (n == 0) return {};
    if (n > 0) after_piece();
    if (n > 0 || errno == EINTR) continue;
    // Not across these file systems: a plain copy from where it got to.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return Fail(SysError("write", shown, errno));
  }
  std::vector<char> buf(std::min(piece, size_t{1} << 20));
  for (;;) {
    const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", shown, errno));
    if (n == 0) return {};
    if (Result<void> w = WriteAll(to, std::string_view(buf.data(), static_cast<size_t>(n))); !w)
      return Fail(Errorf("write %s: %s", shown, w.error().Message()));
    at += n;
    after_piece();
  }
}

// What a copy that fails before it overwrites a byte says it leaves; a copy
// that made the file says, whatever failed, that no file was written.
std::string_view Kept(bool made) { return made ? "" : "; the earlier file is kept"; }

// Allocates the blocks of 0..length in `fd` without changing its size or
// its bytes, so that overwriting them finds room. False when the file
// system cannot reserve (nothing reserved then); a failure reserves
// nothing either.
Result<bool> Reserve(int fd, off_t length, const std::string& shown, std::string_view kept) {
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
    return Fail(Errorf("write %s: %s%s", shown, std::strerror(err), kept));
  }
}

// Takes an exclusive lock on the file copied over, so that two runs
// copying over one file write one after the other: waits for another
// writer (saying so once in the log), and gives up after the bound with
// the file as the other writer leaves it. A file system without locks is
// copied over unlocked.
Result<void> LockForCopy(int fd, const std::string& shown, std::string_view kept) {
  const int bound = the_seam.lock_wait_ms >= 0 ? the_seam.lock_wait_ms : kLockWaitMs;
  constexpr int kPollMs = 50;
  for (int waited = 0;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return {};  // ENOLCK, EOPNOTSUPP, EINVAL: no locks there
    if (waited >= bound) {
      return Fail(Errorf("write %s: another run still writes it%s", shown, kept));
    }
    if (waited == 0) GlobalLogger().Infof("Waiting for another run that writes %v", shown);
    ::usleep(kPollMs * 1000);
    waited += kPollMs;
  }
}

}  // namespace

void SetReplacementSeamForTesting(const ReplacementSeam& seam) { the_seam = seam; }

Result<std::unique_ptr<FileReplacement>> FileReplacement::Create(
    const std::string& path, int mode, CommitSync sync, std::optional<OutputTarget> resolved) {
  auto r = std::unique_ptr<FileReplacement>(new FileReplacement);
  r->sync_ = sync;
  r->shown_ = path;
  r->create_mode_ = mode;
  OutputTarget target = resolved ? std::move(*resolved) : RV_TRY(ResolveOutputTarget(path));
  if (target.kind == OutputTarget::Kind::kDescriptor) {
    // A descriptor the user gave the run ("> f", "3>> f") is written as
    // the implicit standard output is, at its offset: replacing the file
    // it holds would drop what the shell and earlier commands put there.
    r->writer_ = NewFdWriter(target.descriptor, path);
    return r;
  }
  r->folder_ = std::move(target.walk.folder);
  r->name_ = std::move(target.walk.name);
  r->names_object_ = target.walk.names_object;
  const int folder = r->folder_.Get();
  const int follow = r->names_object_ ? 0 : AT_SYMLINK_NOFOLLOW;
  // As the name is now: the target was resolved at the run's start.
  struct stat st {};
  bool exists = ::fstatat(folder, r->name_.c_str(), &st, follow) == 0;
  if (!exists && errno != ENOENT) return Fail(SysError("open", path, errno));
  // A link put in the file's place since is not followed: the new file
  // takes its place as it would take a missing file's.
  if (exists && S_ISLNK(st.st_mode)) exists = false;
  if (target.kind == OutputTarget::Kind::kInPlace || (exists && !S_ISREG(st.st_mode))) {
    // A device or pipe has no content to keep: it is written in place.
    const int fd =
        ::openat(folder, r->name_.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (follow ? O_NOFOLLOW : 0), mode);
    if (fd < 0) return Fail(SysError("open", path, errno));
    r->fd_ = fd;
    r->writer_ = NewFdWriter(fd, path);
    return r;
  }

  if (!r->names_object_) RemoveLeftovers(folder, r->name_);
  r->placing_ =
      exists && (st.st_nlink > 1 || HasExtendedAttributes(folder, r->name_, r->names_object_))
          ? Placing::kCopy
          : Placing::kRename;
  // A file another process holds, named by its link in /proc, has no
  // folder to write beside it in: it is copied over.
  const int err = r->names_object_ ? EACCES : RV_TRY(r->CreateHidden(exists ? 0600 : mode));
  if (err != 0) {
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

Result<int> FileReplacement::CreateHidden(int mode) {
  for (int attempt = 0;; ++attempt) {
    // The random end of a new UUID: only uniqueness matters (O_EXCL checks it).
    const std::string uuid = RV_TRY(NewUUID());
    temp_ = "." + name_ + "." + uuid.substr(uuid.size() - kSuffixHex) + ".part";
    // An interrupt waits until the new file is entered for removal: one
    // that came between would leave it.
    std::unique_lock<std::mutex> hold = HoldOffInterrupts();
    const int fd =
        ::openat(folder_.Get(), temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      AfterCreate(folder_.Get(), temp_);
      // Locked until the commit: a later run removes it only once this
      // one is gone. Another run judging it as a leftover holds the lock
      // for a moment and removes it: that name is left to it.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK && attempt < 100) {
        ::close(fd);
        continue;
      }
      fd_ = fd;
      removed_on_interrupt_.emplace(folder_.Get(), temp_);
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
  if (!temp_.empty()) ::unlinkat(folder_.Get(), temp_.c_str(), 0);
  temp_.clear();
  removed_on_interrupt_.reset();
}

Result<void> FileReplacement::Commit() {
  if (done_) return Fail(Errorf("commit %s: already done", shown_));
  done_ = true;
  Result<void> closed = writer_->Close();
  if (placing_ == Placing::kInPlace) {
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0 && closed)
      closed = Fail(SysError("close", shown_, errno));
    return closed;
  }
  if (closed && placing_ == Placing::kRename && sync_ == CommitSync::kSynced && ::fsync(fd_) != 0) {
    closed = Fail(SysError("sync", shown_, errno));
  }
  if (!closed) {
    Release();
    return closed;
  }
  std::unique_lock<std::mutex> hold = HoldOffInterrupts();
  if (placing_ == Placing::kRename) {
    if (::renameat(folder_.Get(), temp_.c_str(), folder_.Get(), name_.c_str()) == 0) {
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
      return Fail(SysError("rename", shown_, err));
    }
  }
  Result<void> copied = CopyOver(hold);
  Release();
  return copied;
}

int FileReplacement::OpenForCopy(bool* made) {
  *made = false;
  // Never through a link put in the file's place since it was resolved.
  const int nofollow = names_object_ ? 0 : O_NOFOLLOW;
  const int fd = ::openat(folder_.Get(), name_.c_str(), O_WRONLY | O_CLOEXEC | nofollow);
  if (fd >= 0 || errno != ENOENT || names_object_) return fd;
  *made = true;
  return ::openat(folder_.Get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | nofollow,
                  create_mode_);
}

Result<void> FileReplacement::CopyOver(std::unique_lock<std::mutex>& hold) {
  struct stat content {};
  if (::fstat(fd_, &content) != 0) return Fail(SysError("stat", shown_, errno));
  const off_t length = content.st_size;
  // The limit would stop the copy half-way, the file cut.
  rlimit limit{};
  const bool over_limit = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                          limit.rlim_cur != RLIM_INFINITY &&
                          static_cast<rlim_t>(length) > limit.rlim_cur;
  if (over_limit) {
    struct stat there {};
    const bool none = ::fstatat(folder_.Get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0;
    return Fail(Errorf("write %s: %s; %s", shown_, std::strerror(EFBIG),
                       none ? "no file was written" : "the earlier file is kept"));
  }
  bool made = false;
  const int out = OpenForCopy(&made);
  if (out < 0) return Fail(SysError("open", shown_, errno));
  // A file this copy made goes again if the run is interrupted before it
  // is whole.
  std::optional<RemovedOnInterrupt> made_entry;
  if (made) made_entry.emplace(folder_.Get(), name_);
  // The room is taken before the first byte is overwritten: a full disk
  // then fails the commit with the earlier file whole. Without a
  // reservation the file is emptied first, as a plain write would.
  auto overwrite = [&]() -> Result<void> {
    // An interrupt need not wait for another run: nothing is overwritten yet.
    hold.unlock();
    Result<void> locked = LockForCopy(out, shown_, Kept(made));
    hold.lock();
    RV_TRY(locked);
    const bool reserved = RV_TRY(Reserve(out, length, shown_, Kept(made)));
    if (!reserved && ::ftruncate(out, 0) != 0) return Fail(SysError("truncate", shown_, errno));
    RV_TRY(CopyContent(fd_, out, shown_));
    if (::ftruncate(out, length) != 0) return Fail(SysError("truncate", shown_, errno));
    if (sync_ == CommitSync::kSynced && ::fsync(out) != 0)
      return Fail(SysError("sync", shown_, errno));
    return {};
  };
  Result<void> copied = overwrite();
  struct stat ours {};
  const bool known = ::fstat(out, &ours) == 0;
  if (::close(out) != 0 && copied) copied = Fail(SysError("close", shown_, errno));
  if (!copied && made) {
    if (known) RemoveIfStillNamed(folder_.Get(), name_.c_str(), ours);
    copied = Fail(Errorf("%s; no file was written", copied.error().Message()));
  }
  return copied;
}

}  // namespace rv
