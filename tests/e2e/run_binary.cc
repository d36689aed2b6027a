/*
 * Runs the reviewer binary as a child process for end-to-end tests and reports its exit status,
 * standard output and error, peak memory and the log file it wrote. RunReviewer builds a fixed
 * environment and argument list, creates pipes and an optional inotify watch, then forks. The
 * child rewires its descriptors, limits, signals and user, moves into the run folder and execs.
 * The parent polls both output pipes, feeds standard input and reacts to the watched file event
 * until the outputs close and the child is reaped, or it kills the whole process group at the
 * deadline. FindLogFile then locates the log from the arguments or the day's default name, and
 * TestDir supplies the per-test folder and its run-N homes.
 */
#include "e2e/run_binary.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <thread>

#include "support/file_bytes.h"

namespace rv::e2e {
namespace fs = std::filesystem;

std::string ReadFile(const std::filesystem::path& path) { return test_support::FileBytes(path); }

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

namespace {

// Formats the day in the test process's local time zone, matching the day part of the default log
// name.
std::string LocalDate(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The --log-file value the arguments give (the last one), if any.
std::optional<std::string> LogFileArg(const std::vector<std::string>& args) {
  // Both spellings are accepted, each either followed by a separate value or joined with =. A
  // trailing --log-file with nothing after it is ignored, so {"--log-file", "a", "--log-file=b"}
  // gives b.
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    for (const std::string_view name : {"--log-file", "-log-file"}) {
      const std::string_view a = args[i];
      if (a == name && i + 1 < args.size()) {
        value = args[i + 1];
      } else if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
        value = std::string(a.substr(name.size() + 1));
      }
    }
  }
  return value;
}

// The log file the run used, or "" when there is none.
std::string FindLogFile(const std::vector<std::string>& args, const fs::path& dir,
                        const std::string& tmpdir, std::time_t started) {
  // A named log is resolved against the run folder, which is the child's working folder, and
  // counts only if it is a regular file: /dev/null or /dev/stdout give "".
  if (std::optional<std::string> given = LogFileArg(args); given && !given->empty()) {
    fs::path p = fs::path(*given).is_absolute() ? fs::path(*given) : dir / *given;
    return fs::is_regular_file(p) ? p.string() : "";
  }
  // With TMPDIR unset or empty, the default folder is /tmp.
  const fs::path folder = tmpdir.empty() ? fs::path("/tmp") : fs::path(tmpdir);
  const std::string prefix = "reviewer-" + std::to_string(::getuid()) + "-";
  // Both the start day and the current day are tried, so a run that crosses midnight still finds
  // its file.
  for (std::time_t t : {started, std::time(nullptr)}) {
    const fs::path p = folder / (prefix + LocalDate(t) + ".log");
    if (fs::is_regular_file(p)) return p.string();
  }
  // The child's time zone may differ from ours; inside the run's own folder
  // any date will do. Only a regular file: a FIFO planted at the name
  // would hold the reading of it.
  std::error_code ec;
  if (folder.string().starts_with(dir.string())) {
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".log") && e.is_regular_file(ec))
        return e.path().string();
    }
  }
  return "";
}

// "rv-e2e-<suite>.<test>", so that a folder left behind names its test.
std::string TestDirPrefix() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
  // Parameterized test names hold /, which would otherwise create nested folders.
  std::replace(name.begin(), name.end(), '/', '_');
  return "rv-e2e-" + name;
}

}  // namespace

// On a pipe, watch or fork failure the test is marked failed and a default RunResult comes back.
RunResult RunReviewer(const std::vector<std::string>& args, const std::string& dir,
                      const RunOptions& options) {
  RunResult r;
  const fs::path root(dir);
  fs::create_directories(root / "tmp");
  fs::create_directories(root / "cache");

  // Only these four variables and options.env reach the child; the test process's own environment
  // is not passed on.
  std::vector<std::pair<std::string, std::string>> vars = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", dir},
      {"TMPDIR", (root / "tmp").string()},
      {"TROVIR_CACHE_DIR", (root / "cache").string()},
  };
  // options.unset drops base variables before the overrides apply, so a dropped name listed in env
  // comes back as an added entry.
  std::erase_if(vars, [&](const auto& v) {
    return std::find(options.unset.begin(), options.unset.end(), v.first) != options.unset.end();
  });
  // Overrides search only the base entries. A base name is replaced in place and any other name is
  // appended, so two env entries with the same new name both go in.
  const auto base_end = static_cast<std::ptrdiff_t>(vars.size());
  for (const auto& [name, value] : options.env) {
    auto base = std::find_if(vars.begin(), vars.begin() + base_end,
                             [&](const auto& v) { return v.first == name; });
    if (base != vars.begin() + base_end) {
      base->second = value;
    } else {
      vars.emplace_back(name, value);
    }
  }
  // TMPDIR is read after the overrides, so FindLogFile looks where the child writes its default
  // log.
  std::string tmpdir;
  for (const auto& [name, value] : vars)
    if (name == "TMPDIR") tmpdir = value;

  // env_text and arg_text own the strings that envp and argv point into, and they stay alive up to
  // execve in the child.
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = RV_REVIEWER_BINARY;
  std::vector<std::string> arg_text = {binary};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A child that stops reading its input must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // in_pipe stays {-1, -1} without stdin bytes, and the child then reads /dev/null.
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (options.stdin_bytes && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  int watch = -1;
  if (options.interrupt) {
    // Set non-blocking so the read after poll never stalls. IN_MODIFY reports each write to a file
    // in the watched folder.
    watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, options.interrupt->folder.c_str(), IN_MODIFY) < 0) {
      ADD_FAILURE() << "cannot watch " << options.interrupt->folder;
      return r;
    }
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int sig : options.blocked_signals) sigaddset(&blocked, sig);
  // The gaps between the descriptors past 2 that the child keeps, closed
  // there: worked out here, as the child may only make system calls.
  std::vector<std::pair<unsigned, unsigned>> closed_ranges;
  {
    std::vector<unsigned> kept;
    for (const auto& [number, fd] : options.descriptors)
      if (number > 2) kept.push_back(static_cast<unsigned>(number));
    std::sort(kept.begin(), kept.end());
    // For example, kept 5 and 7 give the ranges [3,4], [6,6] and [8, ~0U]. With none kept,
    // everything from 3 up is closed. A number listed twice adds no range.
    unsigned from = 3;
    for (const unsigned n : kept) {
      if (n > from) closed_ranges.emplace_back(from, n - 1);
      from = n + 1;
    }
    closed_ranges.emplace_back(from, ~0U);
  }
  // Taken before fork so the log search also tries the day the run began.
  const std::time_t started = std::time(nullptr);
  const pid_t pid = ::fork();
  // The child first moves into its own process group, so the deadline kill of -pid also reaches
  // any processes it starts.
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    const int in = options.stdin_bytes ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Runs after 0, 1 and 2 are set, so a descriptor mapped onto 1 or 2 replaces the pipe there.
    for (const auto& [number, fd] : options.descriptors) {
      // dup2 onto itself would keep its close-on-exec flag.
      if (fd == number) ::fcntl(fd, F_SETFD, 0);
      ::dup2(fd, number);
    }
    for (const auto& [first, last] : closed_ranges) ::close_range(first, last, 0);
    // Closed after every dup2, so nothing else occupies descriptor 1 when the reviewer starts.
    if (options.close_stdout) ::close(1);
    if (options.close_stdin) ::close(0);
    // A child killed by the interrupt signal leaves no core file.
    if (options.interrupt) {
      const rlimit none = {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
    }
    // Not this process's SIG_IGN, which exec would hand on.
    ::signal(SIGPIPE, SIG_DFL);
    // Ignored dispositions and the blocked mask set next both survive execve, so the reviewer
    // starts with them.
    for (const int sig : options.ignored_signals) ::signal(sig, SIG_IGN);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // Exit code 126 marks a setup step that failed before exec; 127 marks a failed exec.
    if (options.file_size_limit) {
      const rlimit limit = {*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    // Groups are dropped first, then the group id and then the user id are set, because after
    // setuid the process could no longer change the others.
    if (options.user && (::setgroups(0, nullptr) != 0 || ::setgid(options.user->gid) != 0 ||
                         ::setuid(options.user->uid) != 0)) {
      ::_exit(126);
    }
    // Relative paths in the arguments resolve against dir.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (options.stdin_bytes) ::close(in_pipe[0]);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return r;
  }

  // Standard input is fed from the poll loop without blocking. With no bytes to send it is closed
  // at once, so the child sees end of file.
  std::string_view to_write = options.stdin_bytes ? std::string_view(*options.stdin_bytes) : "";
  int in_fd = options.stdin_bytes ? in_pipe[1] : -1;
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (in_fd >= 0 && to_write.empty()) ::close(in_fd), in_fd = -1;

  // poll ignores entries whose descriptor is negative, which is how finished streams and an absent
  // stdin or watch drop out.
  pollfd fds[4] = {
      {out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}, {watch, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  rusage usage{};
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fds[0].fd < 0 && fds[1].fd < 0) {
      // Output closed: wait for the exit itself, still within the limit.
      if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The 100 ms poll timeout means the deadline is checked again at least that often when nothing
    // happens.
    if (::poll(fds, 4, 100) <= 0) continue;
    // Events are walked header by header. The first one whose name starts with name_prefix either
    // signals the child or closes stdout (and stderr too with kBoth), so its writes there fail
    // with a broken pipe. The watch is then closed, so this happens once.
    if (fds[3].fd >= 0 && (fds[3].revents & POLLIN)) {
      alignas(inotify_event) char events[4096];
      const ssize_t n = ::read(fds[3].fd, events, sizeof events);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if (e->len > 0 && std::string_view(e->name).starts_with(options.interrupt->name_prefix)) {
          if (options.interrupt->signal != 0) {
            ::kill(pid, options.interrupt->signal);
          } else {
            const bool both = options.interrupt->close_pipes == RunOptions::Interrupt::Pipes::kBoth;
            for (int k = 0; k < (both ? 2 : 1); ++k) {
              ::close(fds[k].fd);
              fds[k].fd = -1;
            }
          }
          r.interrupted = true;
          ::close(fds[3].fd);
          fds[3].fd = -1;
          break;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    // A read of 0, or an error, closes that stream. Because the parent closed its write ends, 0
    // comes only once the child and anything sharing its pipes have closed them.
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[k].fd);
        fds[k].fd = -1;
      }
    }
    // EAGAIN leaves the rest for the next POLLOUT. Any other write error, such as a child that
    // closed its input, drops the rest, since SIGPIPE is ignored here.
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(fds[2].fd, to_write.data(), to_write.size());
      if (n > 0) to_write.remove_prefix(static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN) to_write = {};
      if (to_write.empty()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  // At the deadline both the group and the child are killed and the child is reaped, so the status
  // reflects SIGKILL.
  if (!exited) {
    r.timed_out = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, &usage);
    std::string command = "reviewer";
    for (const std::string& a : args) command += " " + a;
    ADD_FAILURE() << "the run did not end within "
                  << std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count()
                  << " s and was killed: " << command;
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // A death by signal maps to 128 plus the signal number, so SIGKILL gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // On Linux, ru_maxrss is in kilobytes.
  r.peak_rss_kb = usage.ru_maxrss;
  // The log is read after the child has ended, so it holds everything the run logged.
  r.log_path = FindLogFile(args, root, tmpdir, started);
  if (!r.log_path.empty()) r.log = ReadFile(r.log_path);
  return r;
}

TestDir::TestDir() : folder_(TestDirPrefix()) {}

// Each call makes the next run-N folder: run-1, then run-2, and so on.
std::string TestDir::Fresh() {
  const fs::path p = path() / ("run-" + std::to_string(++runs_));
  fs::create_directories(p);
  return p.string();
}

// Creates the parent folders, then replaces the file with exactly these bytes, opened in binary
// mode so nothing is translated.
std::string TestDir::Write(const std::string& name, std::string_view bytes) const {
  const fs::path p = path() / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

}  // namespace rv::e2e
