// Limits a migration test sets on its own process, or mounts, for one
// scope: a file-size limit (a write past it fails), and a mount undone at
// the scope's end.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <string>

namespace rv::migrate::testing {

// Sets a limit on the size of the files this process writes (a write past
// it fails instead of raising SIGXFSZ) until the scope ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_;
  void (*old_handler_)(int);
};

// Detaches what a test mounted at path when the scope ends.
struct UnmountOnExit {
  std::string path;
  ~UnmountOnExit() { ::umount2(path.c_str(), MNT_DETACH); }
};

}  // namespace rv::migrate::testing
