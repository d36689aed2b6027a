#include "base/folder_exchange.h"

#include <fcntl.h>
#include <stdio.h>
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
