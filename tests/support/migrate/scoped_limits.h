// Limits a migration test sets on its own process, or mounts, for one
// scope: a file-size limit (a write past it fails), a mount undone at the
// scope's end, and a folder made read-only.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <utility>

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

// Makes a folder read-only until Undo or the scope's end: read-only media
// (a read-only bind mount of itself) where the test runs as root, who
// writes a folder of any mode, and mode 0555 for its owner otherwise.
// Made() is false where root cannot mount one here: the caller skips.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return;
    mode_ = st.st_mode & 07777;
    if (::geteuid() != 0) {
      made_ = ::chmod(path_.c_str(), 0555) == 0;
      return;
    }
    mounted_ = ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    made_ = mounted_ && ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                                nullptr) == 0;
  }
  ~ReadOnlyFolder() { Undo(); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool Made() const { return made_; }
  // The system's reason for a write refused in the folder.
  std::string Refusal() const { return mounted_ ? "Read-only file system" : "Permission denied"; }
  void Undo() {
    if (mounted_) {
      EXPECT_EQ(::umount2(path_.c_str(), MNT_DETACH), 0);
    } else if (made_) {
      EXPECT_EQ(::chmod(path_.c_str(), mode_), 0);
    }
    mounted_ = made_ = false;
  }

 private:
  std::string path_;
  mode_t mode_ = 0755;
  bool mounted_ = false;
  bool made_ = false;
};

}  // namespace rv::migrate::testing
