// Runs the reviewer binary as a child process with a scrubbed environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_folder.h"

namespace rv::e2e {

struct RunOptions {
  // Variables added to the scrubbed environment, in this order (the order
  // the child's environ lists them in). A name of the base environment
  // replaces its value there; other names, also ones differing only in
  // letter case, are added as given.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables of the base environment to leave out (PATH, HOME, TMPDIR,
  // TROVIR_CACHE_DIR).
  std::vector<std::string> unset;
  // Standard input: these bytes, then the end of input; none: /dev/null.
  std::optional<std::string> stdin_bytes;
  // Standard output closed in the child (as "reviewer ... >&-" would).
  bool close_stdout = false;
  // Standard input closed in the child (as "reviewer ... <&-" would).
  bool close_stdin = false;
  // Descriptors of the test process the child gets, each as (its number in
  // the child, the descriptor here), set after the standard ones: {1, fd}
  // runs it as "reviewer ... >&fd" (what it writes there is not collected
  // then), {3, fd} as "3>&fd". No other descriptor past 2 is inherited.
  std::vector<std::pair<int, int>> descriptors;
  // The child is killed (its whole process group) after this long, and the
  // test fails saying so. It only keeps a hung run from holding the suite:
  // a run here takes seconds, but over 30 s with three test processes per
  // core beside a CPU load, so no test may take its end for a result.
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
  // Sends `signal` to the child (only it) as soon as a file whose name
  // starts with `name_prefix` in `folder` is first written to: the hidden
  // file of an output it is in the middle of writing, say. With no signal,
  // closes there the test's ends of the pipes `close_pipes` names instead,
  // as a reader such as `| head` that has read enough goes away (what the
  // child wrote there and the test had not read yet is lost). Core dumps
  // are off in such a run.
  struct Interrupt {
    std::string folder;
    std::string name_prefix;
    int signal = 0;
    enum class Pipes { kBoth, kStdout };
    Pipes close_pipes = Pipes::kBoth;
  };
  std::optional<Interrupt> interrupt;
  // Signals the child starts with ignored (as `nohup` and a script's
  // background job leave SIGHUP, SIGINT and SIGQUIT) or blocked in its mask.
  // Every other signal starts at its default action, as a shell starts a
  // command (the test process itself ignores SIGPIPE).
  std::vector<int> ignored_signals;
  std::vector<int> blocked_signals;
  // The child's limit on the size of a file it writes (RLIMIT_FSIZE).
  std::optional<uint64_t> file_size_limit;
  // The child runs as this user and group, with no other groups (the test
  // runs as root). The run's folder must be open to it.
  struct User {
    uid_t uid = 0;
    gid_t gid = 0;
  };
  std::optional<User> user;
};

struct RunResult {
  int status = -1;           // exit status; 128 + signal when killed
  bool timed_out = false;    // killed at options.timeout
  bool interrupted = false;  // the interrupt was sent (or the pipes closed)
  long peak_rss_kb = 0;      // the child's peak resident memory
  std::string out;
  std::string err;
  // The log file of the run: the --log-file path when given (relative to
  // the run's folder), else the default one ($TMPDIR, "/tmp" when empty,
  // /reviewer-<uid>-<local date>.log). Empty when no such file exists.
  std::string log_path;
  std::string log;  // its contents after the run
};

// Runs the binary in `dir` with this environment and nothing else: PATH,
// HOME=dir, TMPDIR=dir/tmp and TROVIR_CACHE_DIR=dir/cache (both folders are
// created), then options.env. So no LC_*, LANG or TROVIR_* variable of the
// test process reaches the child. File descriptors other than 0, 1, 2 and
// options.descriptors are not inherited.
RunResult RunReviewer(const std::vector<std::string>& args, const std::string& dir,
                      const RunOptions& options = {});

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Whether part occurs in text.
bool Has(std::string_view text, std::string_view part);

// A fresh folder for one test (a test_support::TempFolder named after the
// running test), removed with everything in it when the object goes.
class TestDir {
 public:
  TestDir();

  const std::filesystem::path& path() const { return folder_.path(); }
  std::string str() const { return folder_.str(); }
  // A new empty subfolder (for one run of a table).
  std::string Fresh();
  // Writes a file below the folder and returns its path.
  std::string Write(const std::string& name, std::string_view bytes) const;

 private:
  test_support::TempFolder folder_;
  int runs_ = 0;
};

}  // namespace rv::e2e
