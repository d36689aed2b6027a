#include "base/link_walk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/link_walk_seam.h"

namespace rv {
namespace {

// The kernel's limit on the links one lookup follows (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
// The longest text a link holds, with room to tell a longer one.
constexpr size_t kLinkTextRoom = 4096;

LinkWalkSeam the_seam;

// The first digit of a setting of /proc/sys/fs, read once per setting by
// its caller; `unread` where it cannot be read.
int ReadSetting(const char* path, int unread) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unread;
  char value = 0;
  const ssize_t n = ::read(fd, &value, 1);
  ::close(fd);
  return n == 1 && value >= '0' && value <= '9' ? value - '0' : unread;
}

// The kernel's fs.protected_symlinks: on unless it reads 0.
bool ProtectsLinks() {
  if (the_seam.protected_symlinks) return *the_seam.protected_symlinks;
  static const bool on = ReadSetting("/proc/sys/fs/protected_symlinks", 1) != 0;
  return on;
}

// fs.protected_regular for a regular file, fs.protected_fifos for a FIFO,
// 0 for any other kind; 2, the strictest, where they cannot be read.
int ProtectedInSharedFolder(mode_t kind) {
  if (S_ISREG(kind)) {
    if (the_seam.protected_regular) return *the_seam.protected_regular;
    static const int regular = ReadSetting("/proc/sys/fs/protected_regular", 2);
    return regular;
  }
  if (S_ISFIFO(kind)) {
    if (the_seam.protected_fifos) return *the_seam.protected_fifos;
    static const int fifos = ReadSetting("/proc/sys/fs/protected_fifos", 2);
    return fifos;
  }
  return 0;
}

uid_t EffectiveUser() { return the_seam.effective_user.value_or(::geteuid()); }

// The kernel's rule for a link in a shared folder: in a sticky folder that
// others may write, only a link of the follower or of the folder's owner
// is followed, so that a neighbour's link cannot send the run elsewhere.
bool MayFollow(const struct stat& folder, const struct stat& link) {
  if (!ProtectsLinks()) return true;
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == folder.st_uid || link.st_uid == EffectiveUser();
}

bool OnProc(int folder) {
  struct statfs fs {};
  return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// N of the last two parts of a descriptor's name, "fd" and N, with N
// written as the system writes it (digits, no leading zero).
std::optional<int> DescriptorNumber(std::string_view folder, std::string_view n) {
  int number = -1;
  if (folder != "fd" || n.empty() || (n.size() > 1 && n[0] == '0')) return std::nullopt;
  const auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), number);
  if (err != std::errc() || end != n.data() + n.size()) return std::nullopt;
  return number;
}

// The descriptor of this process that the parts of a path name
// (LinkWalk::descriptor); `own` holds the names /proc gives this process.
std::optional<int> DescriptorNamed(const std::vector<std::string>& parts,
                                   const std::vector<std::string>& own) {
  const size_t n = parts.size();
  if (n == 2 && parts[0] == "dev") {
    constexpr std::string_view kStreams[] = {"stdin", "stdout", "stderr"};
    for (int fd = 0; fd <= 2; ++fd) {
      if (parts[1] == kStreams[fd]) return fd;
    }
  }
  if (n == 3 && parts[0] == "dev") return DescriptorNumber(parts[1], parts[2]);
  if (n < 4 || parts[0] != "proc" || std::find(own.begin(), own.end(), parts[1]) == own.end())
    return std::nullopt;
  if (n == 4) return DescriptorNumber(parts[2], parts[3]);
  if (n == 6 && parts[2] == "task") return DescriptorNumber(parts[4], parts[5]);
  return std::nullopt;
}

// The parts of `path` between its slashes, put before the rest to resolve;
// a slash at its end stands as a last empty part, so that the walk knows
// only a folder may be there (and tells it from a "." written out, which
// the kernel looks up in a folder that must exist).
void PutFirst(std::string_view path, std::deque<std::string>& rest) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (!parts.empty() && path.ends_with('/')) parts.emplace_back();
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

// The names /proc gives this process: self and thread-self, its pid, and
// the pid in /proc's own namespace.
std::vector<std::string> OwnProcNames() {
  std::vector<std::string> own = {"self", "thread-self", std::to_string(::getpid())};
  char proc_self[32];
  const ssize_t size = ::readlink("/proc/self", proc_self, sizeof proc_self);
  if (size > 0 && static_cast<size_t>(size) < sizeof proc_self)
    own.emplace_back(proc_self, static_cast<size_t>(size));
  return own;
}

// The text of the folders walked, from the root, kept only to tell the
// names of this process's descriptors. It is lost where it no longer says
// where the walk is: a working folder whose path cannot be read, or ".."
// out of an object that a link of /proc led to.
class WalkedText {
 public:
  void Reset() {
    parts_.clear();
    objects_.clear();
    known_ = true;
  }
  void Lose() { known_ = false; }
  void StartAtWorkingFolder() {
    Reset();
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr || *cwd != '/') {
      Lose();
    } else {
      std::deque<std::string> parts;
      PutFirst(cwd, parts);
      for (std::string& p : parts) Push(std::move(p), false);
    }
    std::free(cwd);
  }
  void Push(std::string part, bool object) {
    parts_.push_back(std::move(part));
    objects_.push_back(object);
  }
  void Up() {
    if (parts_.empty()) return;
    if (objects_.back()) Lose();
    parts_.pop_back();
    objects_.pop_back();
  }
  // The descriptor that `last`, after the folders walked, names.
  std::optional<int> Descriptor(const std::string& last, const std::vector<std::string>& own) {
    if (!known_) return std::nullopt;
    parts_.push_back(last);
    std::optional<int> fd = DescriptorNamed(parts_, own);
    parts_.pop_back();
    return fd;
  }

 private:
  std::vector<std::string> parts_;
  std::vector<bool> objects_;
  bool known_ = true;
};

// Nothing but a trailing slash follows.
bool OnlyTrailingSlash(const std::deque<std::string>& rest) {
  return std::all_of(rest.begin(), rest.end(), [](const std::string& p) { return p.empty(); });
}

// Whether the object a link of /proc named `part` leads to (`reached`) is
// this process's descriptor of that number: the same object, whatever
// route led there (a second mount of /proc, another thread's folder, a
// folder reached through links), is that descriptor.
std::optional<int> DescriptorByObject(const std::string& part, const struct stat& reached) {
  const std::optional<int> fd = DescriptorNumber("fd", part);
  struct stat held {};
  if (!fd || ::fstat(*fd, &held) != 0) return std::nullopt;
  if (held.st_dev != reached.st_dev || held.st_ino != reached.st_ino ||
      held.st_rdev != reached.st_rdev || (held.st_mode & S_IFMT) != (reached.st_mode & S_IFMT)) {
    return std::nullopt;
  }
  return fd;
}

Result<UniqueFd> OpenFolder(int at, const char* name, const std::string& path) {
  UniqueFd fd(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(SysError("open", path, errno));
  return fd;
}

Result<std::string> LinkText(int link, const std::string& path) {
  char text[kLinkTextRoom];
  const ssize_t size = ::readlinkat(link, "", text, sizeof text);
  if (size < 0) return Fail(SysError("open", path, errno));
  if (static_cast<size_t>(size) == sizeof text) return Fail(SysError("open", path, ENAMETOOLONG));
  return std::string(text, static_cast<size_t>(size));
}

// One walk of one path: the parts still to resolve, the folder reached
// and what the walk ends in, each step the kernel's own for one part.
class Walker {
 public:
  explicit Walker(const std::string& path) : path_(path), own_(OwnProcNames()) {
    PutFirst(path, rest_);
  }

  Result<LinkWalk> Run() {
    if (path_.empty()) return Fail(SysError("open", path_, ENOENT));
    if (path_.starts_with('/')) {
      RV_TRY(Enter(AT_FDCWD, "/"));
    } else {
      RV_TRY(Enter(AT_FDCWD, "."));
      text_.StartAtWorkingFolder();
    }
    while (!rest_.empty()) {
      std::string part = std::move(rest_.front());
      rest_.pop_front();
      if (RV_TRY(Step(std::move(part)))) return std::move(walk_);
    }
    // The path ends in a folder itself.
    // Built, not assigned from the literal: g++ 12 warns falsely on that here.
    walk_.name = std::string(1, '.');
    walk_.target = folder_st_;
    return std::move(walk_);
  }

 private:
  // Walks on from the folder `name` of `at`.
  Result<void> Enter(int at, const char* name) {
    walk_.folder = RV_TRY(OpenFolder(at, name, path_));
    if (::fstat(walk_.folder.Get(), &folder_st_) != 0) return Fail(SysError("open", path_, errno));
    return {};
  }

  // Resolves one part; true where the walk ends there (walk_ says how).
  Result<bool> Step(std::string part) {
    walk_.names_folder = part.empty() || part == "." || part == "..";
    if (part.empty() || part == ".") return false;
    if (part == "..") {
      RV_TRY(Enter(walk_.folder.Get(), ".."));
      text_.Up();
      return false;
    }
    const bool last = rest_.empty();
    if (const std::optional<int> fd = last ? text_.Descriptor(part, own_) : std::nullopt) {
      EndAtDescriptor(*fd);
      return true;
    }
    UniqueFd at = OpenPart(part, last);
    if (!at.Valid()) {
      // A missing last name is the file an output makes (a slash after it
      // asks for a folder).
      if (errno != ENOENT || !OnlyTrailingSlash(rest_)) return Fail(SysError("open", path_, errno));
      walk_.names_folder = !rest_.empty();
      walk_.name = std::move(part);
      return true;
    }
    struct stat st {};
    if (::fstat(at.Get(), &st) != 0) return Fail(SysError("open", path_, errno));
    bool object = false;
    if (S_ISLNK(st.st_mode)) {
      if (!MayFollow(folder_st_, st)) return Fail(SysError("open", path_, EACCES));
      if (++links_ > kMaxLinks) return Fail(SysError("open", path_, ELOOP));
      if (!OnProc(walk_.folder.Get())) {
        RV_TRY(FollowText(at.Get()));
        return false;
      }
      // A link of /proc names an object, which its text may not reach.
      if (last) {
        RV_TRY(EndAtObject(std::move(part)));
        return true;
      }
      at.Reset(::openat(walk_.folder.Get(), part.c_str(), O_PATH | O_CLOEXEC));
      if (!at.Valid() || ::fstat(at.Get(), &st) != 0) return Fail(SysError("open", path_, errno));
      object = true;
    }
    if (last) {
      walk_.target = st;
      walk_.name = std::move(part);
      return true;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(SysError("open", path_, ENOTDIR));
    walk_.folder = std::move(at);
    folder_st_ = st;
    text_.Push(std::move(part), object);
    return false;
  }

  // The part itself, a link not followed. Where more parts follow, a
  // folder is asked for first: only a lookup that wants a folder mounts an
  // automounted one. Invalid with errno on failure.
  UniqueFd OpenPart(const std::string& part, bool last) const {
    const int folder = walk_.folder.Get();
    UniqueFd at;
    if (!last)
      at.Reset(::openat(folder, part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!at.Valid() && (last || errno == ENOTDIR))
      at.Reset(::openat(folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return at;
  }

  // Puts a link's text before the rest, read from the folder that holds
  // it; an absolute one starts again from the root.
  Result<void> FollowText(int link) {
    const std::string to = RV_TRY(LinkText(link, path_));
    if (to.starts_with('/')) {
      RV_TRY(Enter(AT_FDCWD, "/"));
      text_.Reset();
    }
    PutFirst(to, rest_);
    return {};
  }

  // The walk ends on a link of /proc: at what it leads to, or at this
  // process's descriptor where that is the object the link leads to.
  Result<void> EndAtObject(std::string part) {
    struct stat reached {};
    if (::fstatat(walk_.folder.Get(), part.c_str(), &reached, 0) == 0) {
      if (const std::optional<int> fd = DescriptorByObject(part, reached)) {
        EndAtDescriptor(*fd);
        return {};
      }
      walk_.target = reached;
    } else if (errno != ENOENT) {
      return Fail(SysError("open", path_, errno));
    }
    walk_.names_object = true;
    walk_.name = std::move(part);
    return {};
  }

  void EndAtDescriptor(int fd) {
    walk_.folder.Reset();
    walk_.descriptor = fd;
  }

  const std::string& path_;
  const std::vector<std::string> own_;
  std::deque<std::string> rest_;
  WalkedText text_;
  LinkWalk walk_;
  struct stat folder_st_ {};
  int links_ = 0;
};

}  // namespace

void SetLinkWalkSeamForTesting(const LinkWalkSeam& seam) { the_seam = seam; }

bool MayWriteInSharedFolder(const struct stat& folder, const struct stat& file) {
  const int setting = ProtectedInSharedFolder(file.st_mode);
  if (setting == 0 || (folder.st_mode & S_ISVTX) == 0) return true;
  if (file.st_uid == folder.st_uid || file.st_uid == EffectiveUser()) return true;
  if ((folder.st_mode & S_IWOTH) != 0) return false;
  return setting < 2 || (folder.st_mode & S_IWGRP) == 0;
}

Result<LinkWalk> WalkLinks(const std::string& path) { return Walker(path).Run(); }

}  // namespace rv
