// A part of a test run by a user without privileges, for the cases that
// need a permission refused: root opens a file of mode 0 and writes in any
// folder, and CI runs as root. The part runs in a child process that
// becomes `nobody` where the test runs as root, and what it returns comes
// back through a pipe, for the test to compare in its own process: an
// expectation that failed in the child would be lost with it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace rv::test_support {

// The user and group a test that runs as root gives up its privileges to:
// nobody's, on every Linux system.
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// What `part` returns, run in a child process without privileges whose
// working folder is `folder`: as the running user where that is not root;
// else as nobody, with no supplementary groups and `folder` given to nobody
// for the run (and back to its owner after), so that the part may make and
// remove names in it. The working folder is entered before the user
// changes, so that a folder above it that only root may pass (a TMPDIR of
// root's) does not stop the part, which names its files relative to
// `folder`. An exception the part throws comes back as "thrown: " and its
// text. Nothing where the test runs as root and cannot hand the run to
// nobody (no CAP_CHOWN or CAP_SETUID, a user namespace without that user):
// the caller skips. The part must not use the test's assertions, which
// would fail unseen in the child; a child that ends otherwise fails the
// test.
inline std::optional<std::string> RunUnprivileged(const std::string& folder,
                                                  const std::function<std::string()>& part) {
  constexpr int kNoWorkingFolder = 2, kCannotBecomeNobody = 3;
  const bool root = ::geteuid() == 0;
  struct stat owner {};
  if (::stat(folder.c_str(), &owner) != 0) {
    ADD_FAILURE() << "stat " << folder << ": " << std::strerror(errno);
    return "no folder to run in";
  }
  // A root that may not give files away, or whose user namespace has no
  // nobody (EINVAL), cannot become nobody either.
  if (root && ::chown(folder.c_str(), kUnprivilegedUid, kUnprivilegedGid) != 0) return std::nullopt;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return "no pipe";
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    if (root) (void)!::chown(folder.c_str(), owner.st_uid, owner.st_gid);
    return "no child";
  }
  if (child == 0) {
    ::close(report[0]);
    if (::chdir(folder.c_str()) != 0) ::_exit(kNoWorkingFolder);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGid) != 0 ||
                 ::setuid(kUnprivilegedUid) != 0))
      ::_exit(kCannotBecomeNobody);
    std::string outcome;
    try {
      outcome = part();
    } catch (const std::exception& e) {
      outcome = std::string("thrown: ") + e.what();
    }
    for (size_t done = 0; done < outcome.size();) {
      const ssize_t n = ::write(report[1], outcome.data() + done, outcome.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string outcome;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      outcome.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(report[0]);
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (root) (void)!::chown(folder.c_str(), owner.st_uid, owner.st_gid);
  if (waited != child) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return "child lost";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotBecomeNobody) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child ended with status " << status;
    return "child ended early: " + outcome;
  }
  return outcome;
}

}  // namespace rv::test_support
