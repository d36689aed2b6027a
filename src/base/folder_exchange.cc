#include "base/folder_exchange.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/format.h"
#include "base/io.h"

namespace rv {
namespace {

// What ends the names of the exchange trial's folders, before mkdtemp's
// six characters.
constexpr std::string_view kTrialSuffix = "exchange-";

std::string ParentOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// Whether path is the root of a mount (a bind mount of the same file
// system too, which st_dev does not tell); false where the kernel cannot
// say.
bool IsMountRoot(const std::string& path) {
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0)
    return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

Result<void> SyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return Fail(SysError("fsync", path, err));
  return {};
}

// Takes an exclusive flock on fd without waiting.
Result<void> LockOrRefuse(int fd, const std::string& folder) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return Fail(Errorf("folder %v is in use by another save or restore", folder));
    return Fail(SysError("lock", folder, errno));
  }
  return {};
}

// False where the lock file opened as fd is no regular file, or where its
// open failed on something else in its place: a link (O_NOFOLLOW), a
// folder, a socket.
bool LockFileIsRegularOrAbsent(int fd, int open_error) {
  if (fd < 0) return open_error != ELOOP && open_error != EISDIR && open_error != ENXIO;
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string ResolvedFolder(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved.string();
}

std::string BesidePath(const std::string& path, const std::string& suffix) {
  std::filesystem::path p(path);
  // "store/" names the folder "store".
  if (!p.has_filename()) p = p.parent_path();
  return (p.parent_path() / ("." + p.filename().string() + "." + suffix)).string();
}

Result<FolderLock> FolderLock::Take(const std::string& folder, const std::string& shown_as) {
  // The folder first, and only then the lock file beside it: a path that
  // leads to something else (a link to a file, say, in a folder another
  // user owns) would have the lock file made beside that, in a folder the
  // run was never asked to write. The folder may be a link (a linked folder
  // is saved where it lies), but a FIFO of its name must not block the
  // open.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  const int folder_error = errno;
  struct stat st;
  if (folder_fd < 0 && folder_error == ENOTDIR && ::stat(folder.c_str(), &st) == 0)
    return Fail(Errorf("%v is not a folder", shown_as));
  const std::string lock_path = BesidePath(folder, "lock");
  // A link in the lock file's place (a parent another user may write can
  // hold one) would make the run create or open its target, and a FIFO
  // would block the open: no link is followed, no open waits, and only a
  // regular file is taken.
  constexpr int kLockFileFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int lock_file = ::open(lock_path.c_str(), O_RDWR | O_CREAT | kLockFileFlags, 0644);
  if (lock_file < 0 && errno == ENOENT && folder_fd < 0) return FolderLock(-1, -1);
  int lock_file_error = errno;
  // flock works on a descriptor for reading too: another user's lock file,
  // or one in a parent that takes no new file, is still taken. Where there
  // is none, the reason none could be made is the one to give.
  if (lock_file < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    lock_file = ::open(lock_path.c_str(), O_RDONLY | kLockFileFlags);
    if (lock_file < 0 && errno != ENOENT) lock_file_error = errno;
  }
  FolderLock lock(lock_file, folder_fd);
  if (!LockFileIsRegularOrAbsent(lock.lock_file_, lock_file_error)) {
    return Fail(
        Errorf("folder %v cannot be locked against other saves and restores: lock file %v is not a "
               "regular file",
               shown_as, lock_path));
  }
  if (lock.lock_file_ < 0 && lock.folder_ < 0) {
    return Fail(Errorf("folder %v cannot be locked against other saves and restores: %v; %v",
                       shown_as, SysError("open", lock_path, lock_file_error).Message(),
                       SysError("open", folder, folder_error).Message()));
  }
  for (int fd : {lock.lock_file_, lock.folder_})
    if (fd >= 0) RV_TRY(LockOrRefuse(fd, shown_as));
  return lock;
}

FolderLock::~FolderLock() {
  for (int fd : {lock_file_, folder_})
    if (fd >= 0) ::close(fd);
}

std::optional<std::string> WhyNotExchangeable(const std::string& folder) {
  const std::string parent = ParentOf(folder);
  if (::access(parent.c_str(), W_OK | X_OK) != 0)
    return Format("its parent %v is not writable", parent);
  struct stat own, up;
  if (::stat(folder.c_str(), &own) != 0 || ::stat(parent.c_str(), &up) != 0)
    return Format("it cannot be examined: %v",
                  std::error_code(errno, std::generic_category()).message());
  if (own.st_dev != up.st_dev || IsMountRoot(folder)) return std::string("it is a mount point");
  // In a sticky folder only the owner of a name (or of the folder) may move
  // it.
  const uid_t me = ::geteuid();
  if ((up.st_mode & S_ISVTX) != 0 && me != 0 && own.st_uid != me && up.st_uid != me)
    return Format("its parent %v lets only the folder's owner move it", parent);
  // Some file systems cannot exchange names: tried on two empty folders of
  // names made for the trial, so that nothing of another run or of the
  // user's is touched, and removed with rmdir, which takes nothing else.
  std::string a = BesidePath(folder, std::string(kTrialSuffix) + "XXXXXX"), b = a;
  const bool made_a = ::mkdtemp(a.data()) != nullptr;
  const bool made_b = made_a && ::mkdtemp(b.data()) != nullptr;
  std::optional<std::string> why;
  if (!made_b) {
    why = Format("no folder can be made beside it: %v",
                 std::error_code(errno, std::generic_category()).message());
  } else if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    why = Format("its file system cannot exchange two folders: %v",
                 std::error_code(errno, std::generic_category()).message());
  }
  if (made_a) ::rmdir(a.c_str());
  if (made_b) ::rmdir(b.c_str());
  return why;
}

void RemoveExchangeTrials(const std::string& folder) {
  const std::filesystem::path prefix = BesidePath(folder, std::string(kTrialSuffix));
  const std::string name = prefix.filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(ParentOf(prefix.string()), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // mkdtemp's six letters and digits end the name: an empty folder of
    // the user's named otherwise stays.
    const std::string entry = it->path().filename().string();
    if (entry.size() == name.size() + 6 && entry.starts_with(name) &&
        std::all_of(entry.end() - 6, entry.end(), [](unsigned char c) { return std::isalnum(c); }))
      (void)::rmdir(it->path().c_str());
  }
}

Result<void> CopyModeAndOwner(const std::string& from, const std::string& to) {
  struct stat st, made;
  if (::stat(from.c_str(), &st) != 0) return Fail(SysError("stat", from, errno));
  if (::stat(to.c_str(), &made) != 0) return Fail(SysError("stat", to, errno));
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return Fail(SysError("chmod", to, errno));
  if (st.st_uid == made.st_uid && st.st_gid == made.st_gid) return {};
  // Only a privileged process may give files away; where it may not, the
  // owner stays the running user, as for any folder it makes. The files
  // inside go with the folder, so that its owner can still write them.
  if (::chown(to.c_str(), st.st_uid, st.st_gid) != 0) return {};
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(to, ec))
    (void)::lchown(entry.path().c_str(), st.st_uid, st.st_gid);
  return {};
}

Result<void> ExchangeFolders(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return Fail(SysError("exchange " + a + " with", b, errno));
  return {};
}

Result<void> SyncParent(const std::string& path) { return SyncPath(ParentOf(path)); }

}  // namespace rv
