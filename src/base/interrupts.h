// What an interrupted run leaves behind: nothing it was still writing. The
// interrupting signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR, SIGSTKFLT, SIGIO) are taken
// on one thread of their own, which removes every temporary file the run
// still holds and then ends the process as the signal would have (its
// default action, so the status tells the signal). A signal ignored or
// blocked when the run starts is left as it is: not taken, never waited for.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace rv {

// Call first in main, before any thread starts: reads which interrupting
// signals the run inherited as ignored or blocked (those stay so), blocks
// the others in the calling thread (every thread made later inherits that, so
// no pool thread is stopped in the middle of a locked list), starts the
// thread that waits for them, and ignores SIGXFSZ, so that a file-size
// limit is a write error the code reports rather than a kill. Once only.
void TakeInterruptsOnOneThread();

// A file removed if the run is interrupted while this object lives: `name`
// in the folder open as `folder`, which the owner keeps open as long as
// this object; the owner removes the file itself on every other way out.
// Without TakeInterruptsOnOneThread (tests, other programs) it only
// records.
class RemovedOnInterrupt {
 public:
  RemovedOnInterrupt(int folder, std::string name);
  ~RemovedOnInterrupt();
  RemovedOnInterrupt(const RemovedOnInterrupt&) = delete;
  RemovedOnInterrupt& operator=(const RemovedOnInterrupt&) = delete;

 private:
  uint64_t id_;
};

// Held while a file is put in its place: an interrupt waits until it is
// released, so the file is found whole or as it was, never half-copied.
std::unique_lock<std::mutex> HoldOffInterrupts();

}  // namespace rv
