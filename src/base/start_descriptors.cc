#include "base/start_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace rv {

namespace {
// Bit n: descriptor n was closed at start.
unsigned reopened_at_start = 0;
// The descriptors open at start, in increasing order; unset until
// RecordInheritedAndOpenStandardDescriptors records them.
std::optional<std::vector<int>> inherited_at_start;

// The descriptors open now, as /proc lists them (less the listing's own),
// else as fcntl finds them among the first 1024.
std::vector<int> OpenDescriptors() {
  std::vector<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      int fd = -1;
      const std::string_view name = entry->d_name;
      const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
      if (err == std::errc() && end == name.data() + name.size() && fd != own) open.push_back(fd);
    }
    ::closedir(dir);
    std::sort(open.begin(), open.end());
    return open;
  }
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) open.push_back(fd);
  }
  return open;
}

// Whether descriptor `fd` was open when the start-up call ran, before it
// opened any: one the process inherited, which the user gave it (as
// "3>> f" gives 3). In a process that never made the call (tests, other
// programs) every descriptor counts as inherited.
bool InheritedAtStart(int fd) {
  if (!inherited_at_start) return fd >= 0;
  return std::binary_search(inherited_at_start->begin(), inherited_at_start->end(), fd);
}
}  // namespace

void RecordInheritedAndOpenStandardDescriptors() {
  inherited_at_start = OpenDescriptors();
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open returns the lowest free number: this one, as the lower ones are open.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
    reopened_at_start |= 1u << fd;
  }
}

bool ReopenedAtStart(int fd) { return fd >= 0 && fd <= 2 && (reopened_at_start >> fd & 1u) != 0; }

Error StandardStreamClosed(int fd) {
  static constexpr const char* kStreams[] = {"input", "output", "error"};
  return Errorf("standard %s is closed", kStreams[fd]);
}

Error StandardStreamClosed(const std::string& path, int fd) {
  return Errorf("open %s: %s", path, StandardStreamClosed(fd).Message());
}

Result<int> OutputDescriptor(const std::string& path, int fd) {
  if (ReopenedAtStart(fd)) return Fail(StandardStreamClosed(path, fd));
  if (!InheritedAtStart(fd))
    return Fail(Errorf("open %s: descriptor %d was not open when the run started", path, fd));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY)
    return Fail(Errorf("open %s: descriptor %d is not open for writing", path, fd));
  return fd;
}

}  // namespace rv
