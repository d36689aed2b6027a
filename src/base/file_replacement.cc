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
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/file_replacement_seam.h"
#include "base/format.h"
#include "base/link_walk.h"
#include "base/logger.h"
#include "base/output_target.h"
#include "base/uuid.h"

namespace rv {
namespace {

constexpr size_t kSuffixHex = 12;  // the random part of the hidden name
// How long a copy over a file waits for a lock or a lease another process
// holds on it.
constexpr int kLockWaitMs = 10 * 60 * 1000;

ReplacementSeam the_seam;

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `folder` (looked up with `flags`) names the file
// `held`: another may have taken the name since.
bool NamesFile(int folder, const char* name, const struct stat& held, int flags) {
  struct stat named {};
  return ::fstatat(folder, name, &named, flags) == 0 && SameInode(named, held);
}
// The same for the file open as `fd`.
bool NamesOpenFile(int folder, const char* name, int fd, int flags) {
  struct stat held {};
  return ::fstat(fd, &held) == 0 && NamesFile(folder, name, held, flags);
}

// Removes `name` from `folder` only while it still names the file `held`.
void RemoveIfStillNamed(int folder, const char* name, const struct stat& held) {
  if (NamesFile(folder, name, held, AT_SYMLINK_NOFOLLOW)) ::unlinkat(folder, name, 0);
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

// An unnamed file in TMPDIR (or /tmp, named in `dir`) that holds content
// until it is copied; it goes with its descriptor. -1 with errno.
int UnnamedTempFile(std::string& dir) {
  const char* env = std::getenv("TMPDIR");
  dir = env != nullptr && *env != '\0' ? env : "/tmp";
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

// The writer of content that waits unnamed (in the folder or in TMPDIR)
// until a link or a copy puts it in place: a failure to write it (a full
// disk) says, as the copy's own failures do, what the name holds: `tail`.
class UnnamedContentWriter final : public ByteWriter {
 public:
  UnnamedContentWriter(std::unique_ptr<ByteWriter> inner, std::string_view tail)
      : inner_(std::move(inner)), tail_(tail) {}
  Result<void> Write(std::string_view data) override { return Tailed(inner_->Write(data)); }
  Result<void> Close() override { return Tailed(inner_->Close()); }

 private:
  Result<void> Tailed(Result<void> done) const {
    if (done) return done;
    return Fail(Errorf("%w%s", done.error(), tail_));
  }
  std::unique_ptr<ByteWriter> inner_;
  std::string_view tail_;
};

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

// Polls `attempt` (true: done) until it succeeds or the copy's bound
// passes, saying once in the log what it waits for; false when the bound
// passed. Interrupts are let in meanwhile: the caller holds nothing.
template <typename Attempt>
Result<bool> WaitBounded(Attempt attempt, std::string_view waiting, const std::string& shown) {
  const int bound = the_seam.lock_wait_ms >= 0 ? the_seam.lock_wait_ms : kLockWaitMs;
  constexpr int kPollMs = 50;
  for (int waited = 0;;) {
    if (RV_TRY(attempt())) return true;
    if (waited >= bound) return false;
    if (waited == 0) GlobalLogger().Infof("Waiting: %v %v", waiting, shown);
    ::usleep(kPollMs * 1000);
    waited += kPollMs;
  }
}

// Whether the open-file-description lock on all of `fd` was taken: false
// while another description holds one, or another process a POSIX record
// lock (fcntl F_SETLK, lockf) on any part of the file, shared or not.
// Linux keeps such locks apart from flock, so a caller's `flock FILE` or a
// reader's shared flock never meets it; two runs of this program do. A
// file system without locks counts as taken (copied over unlocked).
Result<bool> TryLock(int fd) {
  for (;;) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EACCES;  // ENOLCK, EOPNOTSUPP, EINVAL: no locks there
  }
}

// Takes the lock between two writers copying over one file (TryLock), so
// that they write one after the other: waits for the holder, and gives up
// after the bound with the file as the holder leaves it. The holder may be
// another run or any process with a record lock on the file (a reader's
// lockf, a wrapper's fcntl lock): the words name no writer.
Result<void> LockForCopy(int fd, const std::string& shown, std::string_view kept) {
  if (RV_TRY(WaitBounded([fd] { return TryLock(fd); }, "another process holds a lock on", shown)))
    return {};
  return Fail(Errorf("write %s: another process holds a lock on it%s", shown, kept));
}

// Opens the file at `name` for writing without waiting: O_NONBLOCK, which
// is cleared once it is open. A lease another process holds on the file
// makes the open fail with EWOULDBLOCK until the holder gives it up: that
// is waited for, bounded. -1 with errno on another failure.
Result<int> OpenWithoutWaiting(int folder, const std::string& name, int flags,
                               const std::string& shown, std::string_view kept) {
  int fd = -1;
  int err = 0;
  auto attempt = [&]() -> Result<bool> {
    fd = ::openat(folder, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    err = errno;
    return fd >= 0 || (err != EWOULDBLOCK && err != EINTR);
  };
  if (!RV_TRY(WaitBounded(attempt, "another process holds a lease on", shown)))
    return Fail(Errorf("open %s: another process holds a lease on it%s", shown, kept));
  if (fd < 0) {
    errno = err;
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Whether the folder holding the output is marked append-only, where no
// name made in it can be removed again.
bool AppendOnly(int folder) {
  struct statx sx {};
  if (::statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0;
}

// An unnamed file in `folder` (O_TMPFILE), which no run ever finds by a
// name: it is linked in whole or copied from; -1 with errno where the file
// system or the folder makes none.
int UnnamedInFolder(int folder, int mode) {
  if (the_seam.no_unnamed_in_folder) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

// The files this process committed, each with the output it was
// committed for, so that a new name a folder takes as another output's
// (a folder that folds case) is told. The change time is not kept: a
// second name changes it; the modification time tells a file made later
// on a reused inode.
struct Committed {
  dev_t dev;
  ino_t ino;
  struct timespec modified;
  std::string role;
  std::string shown;
};
struct CommittedFiles {
  std::mutex mu;
  std::vector<Committed> files;
};
CommittedFiles& TheCommitted() {
  static CommittedFiles* committed = new CommittedFiles;
  return *committed;
}
bool SameCommitted(const Committed& c, const struct stat& st) {
  return c.dev == st.st_dev && c.ino == st.st_ino && c.modified.tv_sec == st.st_mtim.tv_sec &&
         c.modified.tv_nsec == st.st_mtim.tv_nsec;
}
void RecordCommitted(int fd, const std::string& role, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  CommittedFiles& all = TheCommitted();
  std::lock_guard<std::mutex> lock(all.mu);
  std::erase_if(all.files,
                [&](const Committed& c) { return c.dev == st.st_dev && c.ino == st.st_ino; });
  all.files.push_back({st.st_dev, st.st_ino, st.st_mtim, role, shown});
}
std::optional<Committed> FindCommitted(const struct stat& st) {
  CommittedFiles& all = TheCommitted();
  std::lock_guard<std::mutex> lock(all.mu);
  for (const Committed& c : all.files) {
    if (SameCommitted(c, st)) return c;
  }
  return std::nullopt;
}

std::string_view RoleOr(const std::string& role) {
  return role.empty() ? std::string_view("output file") : std::string_view(role);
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
  r->role_ = std::move(target.role);
  r->new_at_start_ = !target.walk.target.has_value();
  const int folder = r->folder_.Get();
  const int follow = r->names_object_ ? 0 : AT_SYMLINK_NOFOLLOW;
  // As the name is now, which decides how it is written: the target was
  // resolved at the run's start (a pipe then may be a file now).
  struct stat st {};
  bool exists = ::fstatat(folder, r->name_.c_str(), &st, follow) == 0;
  if (!exists && errno != ENOENT) return Fail(SysError("open", path, errno));
  // A link put in the file's place since is not followed: the new file
  // takes its place as it would take a missing file's.
  if (exists && S_ISLNK(st.st_mode)) exists = false;
  // A neighbour's file put there is never written, nor replaced by one
  // that takes its owner.
  if (exists) RV_TRY(r->JudgeFound(st, ""));
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or pipe has no content to keep: it is written in place.
    // Opened without O_CREAT: the rule the kernel applies to such an open
    // was applied above, and a name emptied since gets no file here.
    const int fd = ::openat(folder, r->name_.c_str(),
                            O_WRONLY | O_TRUNC | O_CLOEXEC | (follow ? O_NOFOLLOW : 0));
    if (fd < 0) return Fail(SysError("open", path, errno));
    r->fd_.Reset(fd);
    r->writer_ = NewFdWriter(fd, path);
    return r;
  }

  if (!r->names_object_) RemoveLeftovers(folder, r->name_);
  r->placing_ =
      exists && (st.st_nlink > 1 || HasExtendedAttributes(folder, r->name_, r->names_object_))
          ? Placing::kCopy
          : Placing::kRename;
  if (exists) r->checked_ = st;
  RV_TRY(r->MakeContentFile(exists, mode));
  if (exists && r->placing_ == Placing::kRename) {
    struct stat made {};
    // The owner first: a change of owner clears the set-id bits of a mode.
    const bool owner_taken = ::fstat(r->fd_.Get(), &made) == 0 &&
                             ((made.st_uid == st.st_uid && made.st_gid == st.st_gid) ||
                              ::fchown(r->fd_.Get(), st.st_uid, st.st_gid) == 0);
    if (!owner_taken) {
      // Another user's file (writable by its group, say): a new file would
      // be this process's own, so the content is copied over it instead.
      r->placing_ = Placing::kCopy;
    } else if (::fchmod(r->fd_.Get(), st.st_mode & 07777) != 0) {
      return Fail(SysError("chmod", path, errno));
    }
  }
  r->writer_ = NewFdWriter(r->fd_.Get(), path);
  if (r->temp_.empty()) {
    r->writer_ = std::make_unique<UnnamedContentWriter>(
        std::move(r->writer_), exists ? Kept(false) : "; no file was written");
  }
  return r;
}

Result<void> FileReplacement::MakeContentFile(bool exists, int mode) {
  const int folder = folder_.Get();
  // An append-only folder keeps every name made in it, a hidden file too.
  const bool append_only = !names_object_ && AppendOnly(folder);
  // A file another process holds, named by its link in /proc, has no
  // folder to write beside it in: it is copied over.
  const int content_mode = exists ? 0600 : mode;
  int err = names_object_ ? EACCES : 0;
  // True when the hidden file is made; else `err` says why the folder took none.
  auto hidden_made = [&]() -> Result<bool> {
    const HiddenFile hidden = RV_TRY(CreateHidden(content_mode));
    err = hidden.refusal;
    return hidden.kind == HiddenFile::Kind::kMade;
  };
  if (!names_object_ && !append_only && RV_TRY(hidden_made())) return {};
  if (!names_object_) {
    // A file with no name in the folder, which no other run can find and
    // no interrupt leaves: a new target gets it linked in whole, an
    // existing one gets its content copied over it.
    fd_.Reset(UnnamedInFolder(folder, content_mode));
    if (fd_.Valid()) {
      placing_ = exists ? Placing::kCopy : Placing::kLink;
      return {};
    }
    if (err == 0) err = errno;
    // A file system without unnamed files: the hidden file after all.
    if (append_only && RV_TRY(hidden_made())) return {};
  }
  // The folder takes no new file (or no longer name) but the file may be
  // written: the content waits elsewhere until the commit copies it.
  if (!exists && err != ENAMETOOLONG) return Fail(SysError("open", shown_, err));
  std::string dir;
  fd_.Reset(UnnamedTempFile(dir));
  if (!fd_.Valid()) {
    return Fail(Errorf("open %s: %s; the folder for temporary files %s: %s", shown_,
                       std::strerror(err), dir, std::strerror(errno)));
  }
  placing_ = Placing::kCopy;
  return {};
}

Result<FileReplacement::HiddenFile> FileReplacement::CreateHidden(int mode) {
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
      // one is gone. Another run judging it as a leftover between its
      // making and the lock may have removed it: then this run makes
      // another, and leaves that name to it.
      const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
      const bool still_named =
          locked && NamesOpenFile(folder_.Get(), temp_.c_str(), fd, AT_SYMLINK_NOFOLLOW);
      if (!still_named && attempt < 100) {
        ::close(fd);
        continue;
      }
      fd_.Reset(fd);
      removed_on_interrupt_.emplace(folder_.Get(), temp_);
      return HiddenFile{.kind = HiddenFile::Kind::kMade};
    }
    if (errno == EEXIST && attempt < 100) continue;
    const int err = errno;
    temp_.clear();
    // Named by the path: the hidden file is nothing the user asked for.
    if (err != EACCES && err != EPERM && err != EROFS && err != ENAMETOOLONG)
      return Fail(SysError("open", shown_, err));
    return HiddenFile{.kind = HiddenFile::Kind::kRefused, .refusal = err};
  }
}

FileReplacement::~FileReplacement() {
  if (done_) return;
  // A Create that failed half-way has no writer yet.
  if (writer_) (void)writer_->Close();
  Release();
}

void FileReplacement::Release() {
  fd_.Reset();
  // A hidden file the folder keeps (one marked append-only after the
  // start, say) is said, never left silently.
  if (!temp_.empty() && ::unlinkat(folder_.Get(), temp_.c_str(), 0) != 0 && errno != ENOENT) {
    GlobalLogger().Warnf(
        "The hidden file %q is left beside %q: the folder refused its removal (%s)", temp_, shown_,
        std::strerror(errno));
  }
  temp_.clear();
  removed_on_interrupt_.reset();
}

Error FileReplacement::NoLonger() const {
  return Errorf("open %s: no longer the file the run checked; the earlier file is kept", shown_);
}

Result<void> FileReplacement::JudgeFound(const struct stat& found, std::string_view kept) const {
  if (new_at_start_) {
    // New at the start, the name now leads to another output's file: a
    // folder that takes both names as one (one that folds case).
    std::optional<Committed> other = FindCommitted(found);
    if (other && other->shown != shown_) {
      return Fail(Errorf("the %v %q and the %v %q are the same file", RoleOr(other->role),
                         other->shown, RoleOr(role_), shown_));
    }
  }
  struct stat held {};
  if (!names_object_ && ::fstat(folder_.Get(), &held) == 0 &&
      !MayWriteInSharedFolder(held, found)) {
    return Fail(Errorf("open %s: %s%s", shown_, std::strerror(EACCES), kept));
  }
  return {};
}

Result<void> FileReplacement::JudgeName(std::string_view kept) const {
  struct stat found {};
  const int follow = names_object_ ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(folder_.Get(), name_.c_str(), &found, follow) != 0 || S_ISLNK(found.st_mode))
    return {};
  return JudgeFound(found, kept);
}

Result<void> FileReplacement::Commit() {
  if (done_) return Fail(Errorf("commit %s: already done", shown_));
  done_ = true;
  Result<void> closed = writer_->Close();
  if (placing_ == Placing::kInPlace) {
    if (fd_.Valid() && ::close(fd_.Release()) != 0 && closed)
      closed = Fail(SysError("close", shown_, errno));
    return closed;
  }
  if (closed && placing_ != Placing::kCopy && sync_ == CommitSync::kSynced &&
      ::fsync(fd_.Get()) != 0) {
    closed = Fail(SysError("sync", shown_, errno));
  }
  if (!closed) {
    Release();
    return closed;
  }
  if (the_seam.before_commit != nullptr) the_seam.before_commit(folder_.Get(), name_);
  Result<bool> placed = placing_ == Placing::kRename ? RenameIn()
                        : placing_ == Placing::kLink ? LinkIn()
                                                     : false;
  Result<void> result;
  if (!placed) {
    result = Fail(placed.error());
  } else if (*placed) {
    RecordCommitted(fd_.Get(), role_, shown_);
  } else {
    result = CopyOver();
  }
  Release();
  return result;
}

Result<bool> FileReplacement::RenameIn() {
  const int folder = folder_.Get();
  std::unique_lock<std::mutex> hold = HoldOffInterrupts();
  int err = 0;
  bool judged = false;
  if (new_at_start_) {
    // A name new at the start is taken only while it is still free; what
    // took it meanwhile is judged before it is replaced.
    if (::renameat2(folder, temp_.c_str(), folder, name_.c_str(), RENAME_NOREPLACE) == 0) {
      temp_.clear();
      return true;
    }
    err = errno;
    judged = err != EEXIST && err != EINVAL && err != ENOSYS && err != EOPNOTSUPP;
  }
  if (!judged) {
    RV_TRY(JudgeName(Kept(false)));
    err = ::renameat(folder, temp_.c_str(), folder, name_.c_str()) == 0 ? 0 : errno;
    if (err == 0) {
      temp_.clear();
      return true;
    }
  }
  // A sticky folder refuses to rename over another user's file that the
  // process may still write, and no rename replaces a mount point (a
  // bind-mounted file: EBUSY, or EXDEV across the mount): the copy does
  // what a plain write does.
  if (err == EPERM || err == EACCES || err == EBUSY || err == EXDEV) return false;
  return Fail(SysError("rename", shown_, err));
}

Result<bool> FileReplacement::LinkIn() {
  const int folder = folder_.Get();
  std::unique_lock<std::mutex> hold = HoldOffInterrupts();
  // By its /proc name, which any user may link; without /proc, by the
  // descriptor itself, which takes a capability.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
  if (::linkat(AT_FDCWD, self.c_str(), folder, name_.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
      (errno != EEXIST && ::linkat(fd_.Get(), "", folder, name_.c_str(), AT_EMPTY_PATH) == 0)) {
    return true;
  }
  // Taken meanwhile (another run's result, say): judged, then copied over
  // whole after any other writer; a link refused otherwise is the copy's
  // to do too.
  if (errno == EEXIST) RV_TRY(JudgeName(Kept(false)));
  return false;
}

Result<int> FileReplacement::OpenForCopy(bool* made, std::optional<RemovedOnInterrupt>& entry) {
  *made = false;
  const int folder = folder_.Get();
  // Never through a link put in the file's place since it was resolved.
  const int nofollow = names_object_ ? 0 : O_NOFOLLOW;
  const int follow = names_object_ ? 0 : AT_SYMLINK_NOFOLLOW;
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt >= 100;
    struct stat found {};
    UniqueFd out;
    bool locked = false;
    if (::fstatat(folder, name_.c_str(), &found, follow) == 0) {
      // Only the regular file checked is opened: a pipe or a device put in
      // its place would make the open wait, or end another's stream.
      RV_TRY(JudgeFound(found, Kept(false)));
      if (!S_ISREG(found.st_mode) || (checked_ && !SameInode(found, *checked_)))
        return Fail(NoLonger());
      out.Reset(
          RV_TRY(OpenWithoutWaiting(folder, name_, O_WRONLY | nofollow, shown_, Kept(false))));
      if (!out.Valid() && errno == ENOENT && !last) continue;
      if (!out.Valid() && (errno == ELOOP || errno == ENXIO)) return Fail(NoLonger());
      if (!out.Valid()) return Fail(SysError("open", shown_, errno));
      struct stat opened {};
      if (::fstat(out.Get(), &opened) != 0 || !SameInode(opened, found)) {
        if (last) return Fail(NoLonger());
        continue;
      }
    } else if (errno == ENOENT && !names_object_) {
      // An interrupt waits until the file made is entered for removal.
      std::unique_lock<std::mutex> hold = HoldOffInterrupts();
      out.Reset(::openat(folder, name_.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode_));
      if (!out.Valid() && errno == EEXIST && !last) continue;
      if (!out.Valid()) return Fail(SysError("open", shown_, errno));
      AfterCreate(folder, name_);
      // Locked before another run that finds it may lock it: the file is
      // removed again only by a run that held it from its making, never
      // once another wrote it. Locked by another first, it is theirs: this
      // run waits and then writes whole after them.
      locked = RV_TRY(TryLock(out.Get()));
      if (locked) {
        *made = true;
        entry.emplace(folder, name_);
      }
    } else {
      return Fail(SysError("open", shown_, errno));
    }
    if (!locked) RV_TRY(LockForCopy(out.Get(), shown_, Kept(false)));
    // The name may have gone to another file while this run waited (one
    // that made it and failed removes it): the file named is written.
    if (NamesOpenFile(folder, name_.c_str(), out.Get(), follow)) return out.Release();
    out.Reset();
    *made = false;
    entry.reset();
    if (checked_ || last) return Fail(NoLonger());
  }
}

Result<void> FileReplacement::CopyOver() {
  struct stat content {};
  if (::fstat(fd_.Get(), &content) != 0) return Fail(SysError("stat", shown_, errno));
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
  // A file this copy made goes again if the run is interrupted before it
  // is whole.
  std::optional<RemovedOnInterrupt> made_entry;
  // Opened and locked with interrupts let in: either may wait.
  const int out = RV_TRY(OpenForCopy(&made, made_entry));
  // From here the file is overwritten: an interrupt waits until it is whole.
  std::unique_lock<std::mutex> hold = HoldOffInterrupts();
  // The room is taken before the first byte is overwritten: a full disk
  // then fails the commit with the earlier file whole. Without a
  // reservation the file is emptied first, as a plain write would.
  auto overwrite = [&]() -> Result<void> {
    const bool reserved = RV_TRY(Reserve(out, length, shown_, Kept(made)));
    if (!reserved && ::ftruncate(out, 0) != 0) return Fail(SysError("truncate", shown_, errno));
    RV_TRY(CopyContent(fd_.Get(), out, shown_));
    if (::ftruncate(out, length) != 0) return Fail(SysError("truncate", shown_, errno));
    if (sync_ == CommitSync::kSynced && ::fsync(out) != 0)
      return Fail(SysError("sync", shown_, errno));
    return {};
  };
  Result<void> copied = overwrite();
  if (copied) RecordCommitted(out, role_, shown_);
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
