#include "base/run_files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>

#include "base/format.h"
#include "base/link_walk.h"
#include "base/path.h"

namespace rv {
namespace {

std::string AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return CleanPath(path);
  return CleanPath(std::string(cwd) + "/" + path);
}

// The null device discards what is written to it: outputs may share it.
bool IsNullDevice(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

struct Identity {
  const RunFile* file;
  std::string shown;     // the path as the user gave it
  std::string resolved;  // empty for standard output
  bool exists = false;
  struct stat st {};
};

}  // namespace

Result<void> CheckDistinctFiles(const std::vector<RunFile>& files) {
  std::vector<Identity> known;
  for (const RunFile& f : files) {
    Identity id{&f, f.path};
    if (f.path.empty()) {
      if (!f.standard_output) continue;
      id.shown = "standard output";
      id.exists = ::fstat(STDOUT_FILENO, &id.st) == 0;
    } else if (Result<LinkWalk> walk = WalkLinks(f.path); !walk) {
      // A loop: its open fails, and the path is all there is to compare.
      id.resolved = AbsolutePath(f.path);
    } else if (walk->descriptor) {
      // One descriptor by any of its names, and by what it holds.
      if (f.written) {
        if (Result<int> usable = OutputDescriptor(f.path, *walk->descriptor); !usable)
          return Fail(usable.error());
      }
      id.resolved = "/dev/fd/" + std::to_string(*walk->descriptor);
      id.exists = ::fstat(*walk->descriptor, &id.st) == 0;
    } else {
      id.resolved = std::move(walk->path);
      id.exists = ::stat(f.path.c_str(), &id.st) == 0;
    }
    known.push_back(std::move(id));
  }
  for (size_t i = 0; i < known.size(); ++i) {
    for (size_t j = i + 1; j < known.size(); ++j) {
      const Identity& a = known[i];
      const Identity& b = known[j];
      if (!a.file->written && !b.file->written) continue;  // two inputs may be one file
      const bool same_inode =
          a.exists && b.exists && a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino;
      const bool same_path = !a.resolved.empty() && a.resolved == b.resolved;
      if (!same_inode && !same_path) continue;
      if (same_inode && IsNullDevice(a.st)) continue;
      return Fail(Errorf("the %v %q and the %v %q are the same file", a.file->role, a.shown,
                         b.file->role, b.shown));
    }
  }
  return {};
}

}  // namespace rv
