#include "base/link_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <deque>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/io.h"

namespace rv {
namespace {

// The kernel's limit on the links one lookup follows (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// N of the last two parts of a descriptor's name, "fd" and N, with N
// written as the system writes it (digits, no leading zero).
std::optional<int> DescriptorNumber(std::string_view folder, std::string_view n) {
  int number = -1;
  if (folder != "fd" || n.empty() || (n.size() > 1 && n[0] == '0')) return std::nullopt;
  const auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), number);
  if (err != std::errc() || end != n.data() + n.size()) return std::nullopt;
  return number;
}

// The descriptor of this process that the parts of a resolved path name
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
// a slash at its end stands as a last ".", so that the walk knows only a
// folder may be there.
void PutFirst(std::string_view path, std::deque<std::string>& rest) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (!parts.empty() && path.ends_with('/')) parts.emplace_back(".");
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

std::string Joined(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string path;
  for (const std::string& p : parts) path += "/" + p;
  return path;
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

}  // namespace

Result<LinkWalk> WalkLinks(const std::string& path) {
  std::deque<std::string> rest;
  PutFirst(path, rest);
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(SysError("resolve", path, errno));
    PutFirst(cwd, rest);
  }
  const std::vector<std::string> own = OwnProcNames();
  std::vector<std::string> done;
  bool names_folder = false;
  for (int links = 0; !rest.empty();) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    names_folder = part == "." || part == "..";
    if (part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    // A descriptor's name only as the last part: before more parts it is a
    // folder the descriptor holds ("3< dir"), whose link is followed below.
    if (const std::optional<int> fd = rest.empty() ? DescriptorNamed(done, own) : std::nullopt)
      return LinkWalk{.descriptor = fd};
    const std::string at = Joined(done);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return Fail(SysError("resolve", path, ELOOP));
    char target[PATH_MAX];
    const ssize_t size = ::readlink(at.c_str(), target, sizeof target);
    if (size < 0) return Fail(SysError("resolve", path, errno));
    if (static_cast<size_t>(size) == sizeof target)
      return Fail(SysError("resolve", path, ENAMETOOLONG));
    const std::string_view to(target, static_cast<size_t>(size));
    done.pop_back();
    if (to.starts_with('/')) done.clear();
    PutFirst(to, rest);
  }
  return LinkWalk{.path = Joined(done), .names_folder = names_folder};
}

Result<int> OutputDescriptor(const std::string& path, int fd) {
  if (ReopenedAtStart(fd))
    return Fail(Errorf("open %s: %s", path, StandardStreamClosed(fd).Message()));
  if (!InheritedAtStart(fd))
    return Fail(Errorf("open %s: descriptor %d was not open when the run started", path, fd));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY)
    return Fail(Errorf("open %s: descriptor %d is not open for writing", path, fd));
  return fd;
}

}  // namespace rv
