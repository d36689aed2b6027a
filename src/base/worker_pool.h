// The process's threads for parallel work, made on first need and kept to
// the end of the process: every parallel phase borrows them instead of
// starting threads of its own. A thread that has run a phase keeps its
// allocator's memory, so the next phase reuses it rather than touching
// fresh pages, and no phase pays for starting and ending threads.
//
// A pool thread is lent, never promised: each user does on the calling
// thread whatever no pool thread took (when the pool is busy, or no thread
// can be started), so nothing waits for a thread that never comes.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace rv {

// The processors in the process's CPU affinity mask (sched_getaffinity), or
// the online processors when the mask cannot be read; at least 1.
int ProcessorCount();

// Up to `count` pool threads run body() once each, starting whenever one is
// idle, until Join(). body() usually takes work from something shared until
// there is none left; it must not wait for work that only another helper
// would do, and an exception it throws ends the process.
class Helpers {
 public:
  Helpers(size_t count, std::function<void()> body);
  ~Helpers() { Join(); }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  // No further helper starts; returns once the ones that started are done.
  // Idempotent.
  void Join();

  struct Job;

 private:
  std::shared_ptr<Job> job_;
};

// task() on a pool thread beside the caller. Wait() returns once it has
// run: on the calling thread when no pool thread took it, rethrowing what it
// threw. Destroyed without Wait(), it waits for a task that started and
// drops one that did not (the caller gave up on its result).
class TaskBeside {
 public:
  explicit TaskBeside(std::function<void()> task);
  ~TaskBeside() = default;
  TaskBeside(const TaskBeside&) = delete;
  TaskBeside& operator=(const TaskBeside&) = delete;

  void Wait();

 private:
  void Run();

  std::function<void()> task_;
  bool ran_ = false;  // set by whichever thread runs it
  std::exception_ptr failure_;
  Helpers helper_;  // last: joined before the fields it writes go
};

}  // namespace rv
