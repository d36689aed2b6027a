#include "migrate/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/folder_exchange.h"
#include "base/format.h"
#include "migrate/folder_lock_seam.h"

namespace rv::migrate {
namespace {

FolderLockSeam& Seam() {
  static FolderLockSeam seam;
  return seam;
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

Result<FolderLock> FolderLock::Take(const std::string& folder, const std::string& shown_as) {
  // The folder first, and only then the lock file beside it: a path that
  // leads to something else (a link to a file, say, in a folder another
  // user owns) would have the lock file made beside that, in a folder the
  // run was never asked to write. The folder may be a link (a linked folder
  // is saved where it lies), but a FIFO of its name must not block the
  // open.
  // A "not a directory" is that, wherever on the path it comes from: the
  // path ends in a file ("F"), in a file and a slash ("F/"), or goes on
  // past one ("F/G"). Either way no lock file belongs beside it.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  const int folder_error = errno;
  if (folder_fd < 0 && folder_error == ENOTDIR) return Fail(Errorf("%v is not a folder", shown_as));
  const std::string lock_path = BesidePath(folder, "lock");
  // A link in the lock file's place (a parent another user may write can
  // hold one) would make the run create or open its target, and a FIFO
  // would block the open: no link is followed, no open waits, and only a
  // regular file is taken.
  constexpr int kLockFileFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int lock_file = ::open(lock_path.c_str(), O_RDWR | O_CREAT | kLockFileFlags, 0644);
  if (lock_file < 0 && errno == ENOENT && folder_fd < 0) return FolderLock(UniqueFd(), UniqueFd());
  int lock_file_error = errno;
  // flock works on a descriptor for reading too: another user's lock file,
  // or one in a parent that takes no new file, is still taken. Where there
  // is none, the reason none could be made is the one to give.
  if (lock_file < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    lock_file = ::open(lock_path.c_str(), O_RDONLY | kLockFileFlags);
    if (lock_file < 0 && errno != ENOENT) lock_file_error = errno;
  }
  FolderLock lock{UniqueFd(lock_file), UniqueFd(folder_fd)};
  if (!LockFileIsRegularOrAbsent(lock.lock_file_.Get(), lock_file_error)) {
    return Fail(
        Errorf("folder %v cannot be locked against other saves and restores: lock file %v is not a "
               "regular file",
               shown_as, lock_path));
  }
  if (!lock.lock_file_.Valid() && !lock.folder_.Valid()) {
    return Fail(Errorf("folder %v cannot be locked against other saves and restores: %v; %v",
                       shown_as, SysError("open", lock_path, lock_file_error).Message(),
                       SysError("open", folder, folder_error).Message()));
  }
  for (const UniqueFd* fd : {&lock.lock_file_, &lock.folder_})
    if (fd->Valid()) RV_TRY(LockOrRefuse(fd->Get(), shown_as));
  if (Seam().after_lock) Seam().after_lock(folder);
  return lock;
}

void SetFolderLockSeamForTesting(FolderLockSeam seam) { Seam() = std::move(seam); }

}  // namespace rv::migrate
