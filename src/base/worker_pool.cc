#include "base/worker_pool.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace rv {

struct Helpers::Job {
  std::function<void()> body;
  size_t open = 0;     // helpers that may still start
  size_t running = 0;  // helpers in body()
  std::condition_variable finished;
};

namespace {

// Threads start when a job has more open places than there are idle
// threads, up to a bound; they never end. The bound is above the processor
// count because some helpers wait (an ordered writer's, while its window is
// full) while others compute.
class Pool {
 public:
  static Pool& Get() {
    // Never destroyed: its threads may still wait in it while the process
    // ends.
    static Pool* pool = new Pool(2 * static_cast<size_t>(ProcessorCount()));
    return *pool;
  }

  void Open(const std::shared_ptr<Helpers::Job>& job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(job);
    open_ += job->open;
    while (idle_ + starting_ < open_ && threads_ < bound_) {
      try {
        std::thread([this] { Serve(); }).detach();
      } catch (const std::system_error&) {
        break;  // the callers do the work themselves
      }
      ++threads_;
      ++starting_;
    }
    for (size_t i = 0; i < std::min(job->open, idle_); ++i) work_.notify_one();
  }

  void Join(Helpers::Job& job) {
    std::unique_lock lock(mu_);
    if (job.open > 0) {
      open_ -= job.open;
      job.open = 0;
      std::erase_if(jobs_, [&](const auto& j) { return j.get() == &job; });
    }
    job.finished.wait(lock, [&] { return job.running == 0; });
  }

 private:
  explicit Pool(size_t bound) : bound_(bound) {}

  void Serve() {
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return !jobs_.empty(); });
      --idle_;
      const std::shared_ptr<Helpers::Job> job = jobs_.front();
      --open_;
      if (--job->open == 0) jobs_.pop_front();
      ++job->running;
      lock.unlock();
      job->body();
      lock.lock();
      if (--job->running == 0) job->finished.notify_all();
    }
  }

  const size_t bound_;
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<Helpers::Job>> jobs_;  // those with open places, oldest first
  size_t open_ = 0;                                 // their open places
  size_t threads_ = 0, idle_ = 0, starting_ = 0;
};

}  // namespace

Helpers::Helpers(size_t count, std::function<void()> body) {
  if (count == 0) return;
  job_ = std::make_shared<Job>();
  job_->body = std::move(body);
  job_->open = count;
  Pool::Get().Open(job_);
}

void Helpers::Join() {
  if (!job_) return;
  Pool::Get().Join(*job_);
  job_.reset();
}

TaskBeside::TaskBeside(std::function<void()> task)
    : task_(std::move(task)), helper_(1, [this] { Run(); }) {}

void TaskBeside::Run() {
  ran_ = true;
  try {
    task_();
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void TaskBeside::Wait() {
  helper_.Join();
  if (!ran_) Run();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

int ProcessorCount() {
  // The mask may be larger than cpu_set_t on machines with many CPUs: grow
  // it until the kernel accepts its size.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? count : 1;
    if (errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace rv
