#include "base/output_target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/start_descriptors.h"

namespace rv {
namespace {

// Whether the file is marked append-only or immutable, which neither a
// rename over it nor a write from its start may change.
bool Unchangeable(int folder, const std::string& name, int follow) {
  struct statx sx {};
  if (::statx(folder, name.c_str(), follow, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes & sx.stx_attributes_mask &
          (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
}

}  // namespace

Result<OutputTarget> ResolveOutputTarget(const std::string& path) {
  return ResolveOutputTarget(path, WalkLinks(path));
}

Result<OutputTarget> ResolveOutputTarget(const std::string& path, Result<LinkWalk> walked) {
  OutputTarget t;
  if (!walked) return Fail(std::move(walked.error()));
  t.walk = std::move(*walked);
  LinkWalk& walk = t.walk;
  if (walk.descriptor) {
    t.kind = OutputTarget::Kind::kDescriptor;
    t.descriptor = RV_TRY(OutputDescriptor(path, *walk.descriptor));
    return t;
  }
  const int folder = walk.folder.Get();
  if (walk.target) {
    if (S_ISDIR(walk.target->st_mode)) return Fail(SysError("open", path, EISDIR));
    // No open of a socket succeeds.
    if (S_ISSOCK(walk.target->st_mode)) return Fail(SysError("open", path, ENXIO));
    struct stat held {};
    if (!walk.names_object && ::fstat(folder, &held) == 0 &&
        !MayWriteInSharedFolder(held, *walk.target)) {
      return Fail(SysError("open", path, EACCES));
    }
    // The name is no link (the walk followed them), but for an object of
    // /proc, which is reached through its link. Asked for the effective
    // user, who opens it.
    if (::faccessat(folder, walk.name.c_str(), W_OK, AT_EACCESS) != 0)
      return Fail(SysError("open", path, errno));
    if (!S_ISREG(walk.target->st_mode)) {
      t.kind = OutputTarget::Kind::kInPlace;
      return t;
    }
    const int follow = walk.names_object ? 0 : AT_SYMLINK_NOFOLLOW;
    if (Unchangeable(folder, walk.name, follow)) return Fail(SysError("open", path, EPERM));
    return t;
  }
  // A new file: where the kernel's open would make none, nothing is made.
  if (walk.names_folder) return Fail(SysError("open", path, EISDIR));
  struct stat held {};
  // /proc makes no file, and a folder removed since takes none.
  struct statfs fs {};
  if (walk.names_object || ::fstat(folder, &held) != 0 || held.st_nlink == 0 ||
      (::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC)) {
    return Fail(SysError("open", path, ENOENT));
  }
  if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return Fail(SysError("open", path, errno));
  return t;
}

}  // namespace rv
