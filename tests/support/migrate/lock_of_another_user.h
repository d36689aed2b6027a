// The folder's lock taken by a process of another user, for the tests of
// two users' runs on one folder. The process is the test program run again
// for the test ChildLock.Run alone, which the program must hold
// (folder_guard_pg_test.cc).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/format.h"

namespace rv::migrate::testing {

// A process of another user that takes the folder's lock and holds it until
// this ends: this program run again for ChildLock alone, which becomes that
// user before it takes the lock and reports how it went.
class LockOfAnotherUser {
 public:
  LockOfAnotherUser(const std::string& folder, const struct passwd& user) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    std::string folder_var = "RV_CHILD_LOCK_FOLDER=" + folder;
    std::string run_var = Format("RV_CHILD_LOCK_RUN=%d %d %d %d", int(user.pw_uid),
                                 int(user.pw_gid), report[1], hold[0]);
    char* env[] = {folder_var.data(), run_var.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::fcntl(report[1], F_SETFD, 0);
      ::fcntl(hold[0], F_SETFD, 0);
      ::execle("/proc/self/exe", "child", "--gtest_filter=ChildLock.Run", "--gtest_brief=1",
               nullptr, env);
      ::_exit(127);
    }
    ::close(report[1]);
    ::close(hold[0]);
    release_ = hold[1];
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') outcome_ += c;
    ::close(report[0]);
  }
  ~LockOfAnotherUser() {
    if (release_ >= 0) ::close(release_);
    int status = 0;
    if (pid_ > 0) {
      EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    }
  }
  LockOfAnotherUser(const LockOfAnotherUser&) = delete;
  LockOfAnotherUser& operator=(const LockOfAnotherUser&) = delete;
  // "locked", or the message of the refusal.
  const std::string& Outcome() const { return outcome_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  std::string outcome_;
};

}  // namespace rv::migrate::testing
