#include "base/run_files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>

#include "base/format.h"
#include "base/link_walk.h"
#include "base/output_target.h"
#include "base/start_descriptors.h"

namespace rv {
namespace {

// The null device discards what is written to it: outputs may share it.
bool IsNullDevice(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

struct Identity {
  const RunFile* file;
  std::string shown;                     // the path as the user gave it
  std::optional<int> descriptor;         // a descriptor of the process, by any name
  std::optional<struct stat> file_st;    // the file, where there is one
  std::optional<struct stat> folder_st;  // else the folder it would be made in
  std::string name;                      // and its name there
};

bool SameFile(const Identity& a, const Identity& b) {
  if (a.file_st && b.file_st) {
    const bool same =
        a.file_st->st_dev == b.file_st->st_dev && a.file_st->st_ino == b.file_st->st_ino;
    if (same && IsNullDevice(*a.file_st)) return false;
    if (same) return true;
  }
  if (a.descriptor && a.descriptor == b.descriptor) return true;
  return a.folder_st && b.folder_st && a.folder_st->st_dev == b.folder_st->st_dev &&
         a.folder_st->st_ino == b.folder_st->st_ino && a.name == b.name;
}

// Where the walk went: the descriptor and what it holds, the file, or the
// folder and name of one to be made.
void Describe(const LinkWalk& walk, Identity& id) {
  if (walk.descriptor) {
    id.descriptor = walk.descriptor;
    struct stat st {};
    if (::fstat(*walk.descriptor, &st) == 0) id.file_st = st;
    return;
  }
  if (walk.target) {
    id.file_st = walk.target;
    return;
  }
  struct stat st {};
  if (::fstat(walk.folder.Get(), &st) == 0) id.folder_st = st;
  id.name = walk.name;
}

}  // namespace

Result<void> CheckDistinctFiles(const std::vector<RunFile>& files) {
  std::vector<Identity> known;
  for (const RunFile& f : files) {
    Identity id{&f, f.path};
    if (f.path.empty()) {
      if (!f.standard_output) continue;
      id.shown = "standard output";
      struct stat st {};
      if (::fstat(STDOUT_FILENO, &st) == 0) id.file_st = st;
    } else if (Result<LinkWalk> walk = WalkLinks(f.path); walk) {
      if (f.written && walk->descriptor) {
        if (Result<int> usable = OutputDescriptor(f.path, *walk->descriptor); !usable)
          return Fail(usable.error());
      }
      Describe(*walk, id);
    } else {
      continue;
    }
    known.push_back(std::move(id));
  }
  for (size_t i = 0; i < known.size(); ++i) {
    for (size_t j = i + 1; j < known.size(); ++j) {
      const Identity& a = known[i];
      const Identity& b = known[j];
      if (!a.file->written && !b.file->written) continue;  // two inputs may be one file
      if (!SameFile(a, b)) continue;
      return Fail(Errorf("the %v %q and the %v %q are the same file", a.file->role, a.shown,
                         b.file->role, b.shown));
    }
  }
  return {};
}

Result<void> ResolveRunFiles(const std::vector<RunFile>& files) {
  std::vector<std::pair<std::string, OutputTarget>> targets;
  for (const RunFile& f : files) {
    if (!f.written || f.appended || f.path.empty()) continue;
    Result<OutputTarget> target = ResolveOutputTarget(f.path);
    if (!target) return Fail(f.refusal ? f.refusal(target.error()) : target.error());
    target->role = f.role;
    targets.emplace_back(f.path, std::move(*target));
  }
  for (auto& [path, target] : targets) KeepOutputTarget(path, std::move(target));
  return {};
}

}  // namespace rv
