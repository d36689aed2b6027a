#include "base/interrupts.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <thread>

namespace rv {
namespace {

struct Registry {
  // Taken first: a file being put in place finishes before the clean-up.
  std::mutex placing;
  // The files to remove; locked only briefly, after `placing` when both are.
  std::mutex files_mu;
  std::map<uint64_t, std::pair<int, std::string>> files;  // by folder and name
  uint64_t next_id = 0;
};

// Never destroyed: the signal thread may need it while the process exits.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Every signal whose default action ends the process and that someone
// other than the kernel's fault handling sends: a terminal, a service
// manager, a batch scheduler, `timeout -s`, an exceeded CPU limit, and a
// reader gone (SIGPIPE: one sent is taken here, a write's own comes back to
// it as EPIPE, EndOnBrokenPipe). SIGXFSZ is ignored (a write error
// instead), the real-time signals are nobody's interrupt, and SIGKILL and
// SIGSTOP cannot be taken.
constexpr std::array kInterruptSignals = {
    SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
    SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR,  SIGSTKFLT, SIGIO,   SIGPIPE,
};

// Whether TakeInterruptsOnOneThread took SIGPIPE; set before any other
// thread exists, read-only afterwards.
bool broken_pipe_taken = false;

// The interrupting signals this run takes. One that the starting process
// ignores or blocks is one it protects the run from (`nohup`, a script's
// background job, `trap '' TERM`): it is left as it is, so that it ends
// the run no more than it would have ended a program that takes none.
// Asked once, before any thread exists, so the mask read is the inherited one.
sigset_t InterruptSignals() {
  sigset_t inherited;
  pthread_sigmask(SIG_BLOCK, nullptr, &inherited);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterruptSignals) {
    struct sigaction now = {};
    if (::sigaction(sig, nullptr, &now) != 0 || sigismember(&inherited, sig) == 1) continue;
    if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  return set;
}

// Removes every file still entered and ends the process by `sig`, from the
// thread that took it: the signal thread for a signal sent, the writing
// thread for its own SIGPIPE.
[[noreturn]] void CleanUpAndEndBy(int sig) {
  Registry& r = TheRegistry();
  // Both stay locked: nothing is put in place or made after the clean-up.
  r.placing.lock();
  r.files_mu.lock();
  for (const auto& [id, file] : r.files) ::unlinkat(file.first, file.second.c_str(), 0);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // Only this thread takes it now, with its default action: the process
  // ends as the signal ends it (a write's SIGPIPE, pending here, at once).
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

[[noreturn]] void TakeInterrupts(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  CleanUpAndEndBy(sig);
}

}  // namespace

void TakeInterruptsOnOneThread() {
  ::signal(SIGXFSZ, SIG_IGN);
  sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  broken_pipe_taken = sigismember(&set, SIGPIPE) == 1;
  TheRegistry();
  // Nothing to wait for: the registry still records, as without this call.
  if (sigisemptyset(&set)) return;
  std::thread(TakeInterrupts, set).detach();
}

RemovedOnInterrupt::RemovedOnInterrupt(int folder, std::string name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.files_mu);
  id_ = r.next_id++;
  r.files.emplace(id_, std::make_pair(folder, std::move(name)));
}

RemovedOnInterrupt::~RemovedOnInterrupt() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.files_mu);
  r.files.erase(id_);
}

std::unique_lock<std::mutex> HoldOffInterrupts() {
  return std::unique_lock<std::mutex>(TheRegistry().placing);
}

void EndOnBrokenPipe() {
  if (broken_pipe_taken) CleanUpAndEndBy(SIGPIPE);
}

}  // namespace rv
