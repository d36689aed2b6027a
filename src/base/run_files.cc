#include "base/run_files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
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

std::vector<WalkedRunFile> WalkRunFiles(std::vector<RunFile> files) {
  std::vector<WalkedRunFile> walked;
  walked.reserve(files.size());
  for (RunFile& f : files) {
    WalkedRunFile w{.file = std::move(f), .walk = std::nullopt};
    if (!w.file.path.empty()) w.walk = WalkLinks(w.file.path);
    walked.push_back(std::move(w));
  }
  return walked;
}

Result<void> CheckDistinctFiles(const std::vector<RunFile>& files) {
  return CheckDistinctFiles(WalkRunFiles(files));
}

Result<void> CheckDistinctFiles(const std::vector<WalkedRunFile>& files) {
  std::vector<Identity> known;
  for (const WalkedRunFile& w : files) {
    const RunFile& f = w.file;
    Identity id{.file = &f, .shown = f.path};
    if (!w.walk) {
      if (!f.standard_output) continue;
      id.shown = "standard output";
      struct stat st {};
      if (::fstat(STDOUT_FILENO, &st) == 0) id.file_st = st;
    } else if (*w.walk) {
      // A descriptor that would lose what is written is refused now, before
      // the log file can take one, in the output's own words. The log file
      // too: appended through a descriptor open only for reading, it would
      // grow the file the shell gave as input.
      if (f.written && (*w.walk)->descriptor) {
        if (Result<int> usable = OutputDescriptor(f.path, *(*w.walk)->descriptor); !usable)
          return Fail(f.refusal ? f.refusal(usable.error()) : usable.error());
      }
      Describe(**w.walk, id);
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

Result<OutputTarget> RunOutputs::Take(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = std::find_if(targets_.begin(), targets_.end(),
                               [&](const auto& t) { return t.first == path; });
  if (it == targets_.end())
    return Fail(Errorf("open %s: the run did not check this output before its work", path));
  OutputTarget target = std::move(it->second);
  targets_.erase(it);
  return target;
}

void RunOutputs::Add(const std::string& path, OutputTarget target) {
  std::lock_guard<std::mutex> lock(mu_);
  targets_.emplace_back(path, std::move(target));
}

Result<std::shared_ptr<RunOutputs>> ResolveRunFiles(const std::vector<RunFile>& files) {
  return ResolveRunFiles(WalkRunFiles(files));
}

Result<std::shared_ptr<RunOutputs>> ResolveRunFiles(std::vector<WalkedRunFile> files) {
  auto outputs = std::make_shared<RunOutputs>();
  for (WalkedRunFile& w : files) {
    const RunFile& f = w.file;
    if (!f.written || f.appended || !w.walk) continue;
    Result<OutputTarget> target = ResolveOutputTarget(f.path, std::move(*w.walk));
    if (!target) return Fail(f.refusal ? f.refusal(target.error()) : target.error());
    target->role = f.role;
    outputs->Add(f.path, std::move(*target));
  }
  return outputs;
}

namespace {
constexpr KeyType kRunOutputsKey = 1071;
}  // namespace

Context WithRunOutputs(const Context& ctx, std::shared_ptr<RunOutputs> outputs) {
  return ctx.WithValue(kRunOutputsKey, std::move(outputs));
}

RunOutputs* RunOutputsOf(const Context& ctx) {
  const std::any* value = ctx.Value(kRunOutputsKey);
  if (value == nullptr) return nullptr;
  const auto* outputs = std::any_cast<std::shared_ptr<RunOutputs>>(value);
  return outputs != nullptr ? outputs->get() : nullptr;
}

}  // namespace rv
