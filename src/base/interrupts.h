// What an interrupted run leaves behind: nothing it was still writing. The
// interrupting signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR, SIGSTKFLT, SIGIO, SIGPIPE)
// are taken on one thread of their own, which removes every temporary file
// the run still holds and then ends the process as the signal would have
// (its default action, so the status tells the signal). A signal ignored or
// blocked when the run starts is left as it is: not taken, never waited for.
//
// SIGPIPE also comes from the run's own writes: the kernel sends it to the
// thread whose write met a pipe (or a stream socket) with no reader left,
// `reviewer … | head` once head has gone, which the signal thread never
// sees. Taken, it is blocked in every thread, so that such a write fails
// with EPIPE instead; the write calls EndOnBrokenPipe (WriteAll in
// base/io.h does), which does the same clean-up in that thread and ends the
// process by SIGPIPE. The connections the run makes keep their own error
// path: the HTTP and database clients send with MSG_NOSIGNAL and report a
// peer that left as the connection's error, and a library's send without it
// fails with EPIPE (its signal left blocked) for that library to report.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace rv {

// Call first in main, before any thread starts: reads which interrupting
// signals the run inherited as ignored or blocked (those stay so), blocks
// the others in the calling thread (every thread made later inherits that, so
// no pool thread is stopped in the middle of a locked list, and a thread's
// write to a pipe with no reader fails with EPIPE), starts the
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
// Nothing is written to a pipe or a socket while it is held (the files it
// guards are regular ones): a write that met a reader gone would wait in
// EndOnBrokenPipe for the hold of its own thread.
std::unique_lock<std::mutex> HoldOffInterrupts();

// Called by a write that failed with EPIPE. Where the run takes SIGPIPE
// (TakeInterruptsOnOneThread found it at its default action), the signal
// of that write waits blocked in the calling thread: this removes the files
// still being written, as an interrupt does, and ends the process by
// SIGPIPE, as the write would have ended it without the block; it does not
// return. Elsewhere (SIGPIPE ignored or blocked at the start, tests, other
// programs) it returns at once, and the write fails as it would have.
void EndOnBrokenPipe();

}  // namespace rv
