// The files the tool writes appear only complete: a run that is interrupted
// or meets a file-size limit while it writes one leaves the earlier file
// byte for byte and nothing beside it; a file that a rename would change
// more than in content is copied over in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "support/fake_server.h"
#include "support/folder_entries.h"
#include "support/raw_responder.h"

namespace rv::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::FolderNames;

// n reviews, each with a location and, when triaged, a comment: enough of
// them make every output tens of megabytes, so an interrupt sent at the
// first write of one arrives long before its last.
std::string Reviews(int n, int first_id, bool triaged) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    const std::string markup =
        triaged ? "\"review_data\":{\"status\":\"Confirmed\",\"severity\":\"Major\"},"
                  "\"comments\":[{\"text\":\"comment " +
                      std::to_string(i) + std::string(200, '.') + "\",\"createdBy\":\"ann\"}],"
                : "\"review_data\":{\"status\":\"Undecided\",\"severity\":\"Unspecified\","
                  "\"action\":\"Undecided\"},";
    text += "{\"invariant\":\"inv-" + std::to_string(i) + "\"," + markup +
            "\"locations\":[{\"warnClass\":\"LEAK\",\"file\":\"f" + std::to_string(i % 3000) +
            ".c\"}],\"id\":\"" + std::to_string(first_id + i) + "\"}\n";
  }
  return text;
}

class OutputFilesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static TestDir inputs;
    inputs_ = &inputs;
    source_ = inputs.Write("src.json", Reviews(30000, 1, true));
    target_ = inputs.Write("tgt.json", Reviews(30000, 100001, false));
    match_ = inputs.Write("match.txt", "match_inv()");
    modify_ = inputs.Write("modify.txt",
                           "set_status_if(match_source_re(warnclass, \"LEAK\"), "
                           "status(Confirmed))");
  }

  struct Case {
    const char* name;
    std::vector<std::string> args;  // "{out}" stands for the output folder
    std::string file;               // the output checked, in that folder
  };

  static std::vector<Case> Cases() {
    return {
        {"replicate result",
         {"replicate", "--file", source_, "--target-file", target_, "--rule", match_,
          "{out}/r.json"},
         "r.json"},
        {"replicate gzip result",
         {"replicate", "--file", source_, "--target-file", target_, "--rule", match_,
          "{out}/r.json.gz"},
         "r.json.gz"},
        {"modify journal",
         {"modify", "--file", target_, "--rule", modify_, "--journal", "{out}/j.json", "--html",
          "{out}/m.json"},
         "j.json"},
        {"modify report",
         {"modify", "--file", target_, "--rule", modify_, "--journal", "{out}/j.json", "--html",
          "{out}/m.json"},
         "m.html"},
        {"render page", {"render", "--from", source_, "--to", "{out}/page.html"}, "page.html"},
        {"diff-review report",
         {"diff-review", "--v1", source_, "--v2", target_, "--rule", match_, "{out}/d.json"},
         "d.json"},
    };
  }

  // A fresh output folder holding an earlier version of every output a
  // case writes; returns it.
  std::string EarlierOutputs() {
    const std::string out = dir_.Fresh() + "/out";
    fs::create_directories(out);
    for (const char* name :
         {"r.json", "r.json.gz", "j.json", "m.json", "m.html", "page.html", "d.json"}) {
      const std::string path = out + "/" + name;
      std::ofstream(path) << "earlier " << name << "\n";
      fs::permissions(path, fs::perms(0640));
    }
    return out;
  }

  static std::vector<std::string> WithOut(const std::vector<std::string>& args,
                                          const std::string& out) {
    std::vector<std::string> with = args;
    for (std::string& a : with) {
      if (const size_t at = a.find("{out}"); at != std::string::npos) a.replace(at, 5, out);
    }
    return with;
  }

  // The checked output is as it was, and the folder holds nothing new.
  static void ExpectEarlierKept(const std::string& out, const std::string& file,
                                const std::vector<std::string>& names_before) {
    const std::string now = ReadFile(out + "/" + file);
    EXPECT_TRUE(now == "earlier " + file + "\n") << now.size() << " bytes: " << now.substr(0, 80);
    EXPECT_EQ(fs::status(out + "/" + file).permissions(), fs::perms(0640));
    EXPECT_EQ(FolderNames(out), names_before);
  }

  // The checked output of an uninterrupted run of the case: what a run that
  // the signal reached only after its output was put in place leaves.
  std::string CompleteOutput(const Case& c) {
    const std::string out = EarlierOutputs();
    const RunResult r = RunReviewer(WithOut(c.args, out), dir_.Fresh());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string complete = ReadFile(out + "/" + c.file);
    EXPECT_NE(complete, "earlier " + c.file + "\n");
    return complete;
  }

  // Runs the case with `signal` sent at the first write of its output, and
  // checks that the output is as it was and nothing is left beside it. The
  // signal races the writing: it may reach the run only after the output
  // was put in place (the run then ends with status 0, or with the signal's
  // once it is taken before the exit), and then the output is the complete
  // one. Such a run is tried again, and it too must leave nothing else.
  void ExpectInterruptKeepsEarlier(const Case& c, int signal, const std::string& complete) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::string out = EarlierOutputs();
      const std::vector<std::string> before = FolderNames(out);
      RunOptions options;
      options.interrupt = RunOptions::Interrupt{out, "." + c.file + ".", signal};
      const RunResult r = RunReviewer(WithOut(c.args, out), dir_.Fresh(), options);
      ASSERT_TRUE(r.interrupted) << r.err;
      if (r.status == 0) {
        EXPECT_EQ(FolderNames(out), before);
        EXPECT_TRUE(ReadFile(out + "/" + c.file) == complete) << "a successful run's output";
        continue;
      }
      EXPECT_EQ(r.status, 128 + signal) << r.err;
      if (ReadFile(out + "/" + c.file) == complete) {
        EXPECT_EQ(fs::status(out + "/" + c.file).permissions(), fs::perms(0640));
        EXPECT_EQ(FolderNames(out), before);
        continue;
      }
      ExpectEarlierKept(out, c.file, before);
      return;
    }
    ADD_FAILURE() << "no run was interrupted before its output was complete";
  }

  static inline TestDir* inputs_;
  static inline std::string source_, target_, match_, modify_;
  TestDir dir_;
};

TEST_F(OutputFilesE2E, AnInterruptWhileWritingKeepsTheEarlierFileAndLeavesNothing) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ExpectInterruptKeepsEarlier(c, SIGTERM, CompleteOutput(c));
  }
}

TEST_F(OutputFilesE2E, AFileSizeLimitIsAnErrorThatKeepsTheEarlierFile) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string out = EarlierOutputs();
    const std::vector<std::string> before = FolderNames(out);
    RunOptions options;
    // Below every output's size, above the log's.
    options.file_size_limit = 256 << 10;
    const RunResult r = RunReviewer(WithOut(c.args, out), dir_.Fresh(), options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "File too large")) << r.err;
    // The first output the run writes fails, and the run ends there.
    ExpectEarlierKept(out, c.file, before);
  }
}

// The signals that interrupt a run: those of a terminal, a service
// manager, a batch scheduler or `timeout -s`, an exceeded CPU limit, and
// SIGPIPE sent as a signal. SIGXCPU and SIGQUIT dump core by default (core
// dumps are off in these runs, and the status tells the signal either way).
constexpr int kInterruptingSignals[] = {
    SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
    SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR,  SIGSTKFLT, SIGIO,   SIGPIPE,
};

// Each interrupting signal ends the run as that signal does, after the
// files it was writing are removed.
TEST_F(OutputFilesE2E, EveryInterruptingSignalCleansUpAndEndsTheRunAsItWould) {
  const Case result = Cases()[0];
  const std::string complete = CompleteOutput(result);
  for (const int sig : kInterruptingSignals) {
    SCOPED_TRACE(strsignal(sig));
    ExpectInterruptKeepsEarlier(result, sig, complete);
  }
}

// The readers of the run's standard error and output go away (as
// `reviewer … 2>&1 | head -n K` does once head has its lines) at the
// journal's first write: the run's next line, the one that says the
// journal is written, meets no reader, and the run ends as SIGPIPE ends a
// writer (status 141 in a shell) with no hidden file left, the journal and
// the result as they were. Only standard output gone (`| head -c K`), the
// result written there meets no reader: the same end, the journal in place.
// A run started with SIGPIPE ignored loses its lines and completes, as
// before. The close races the run (it may come after the journal's line,
// or after the run's last write), so every sound outcome passes: each file
// earlier or complete, nothing beside them; but one of four tries must end
// as the row expects.
TEST_F(OutputFilesE2E, AReaderGoneEndsTheRunBySigpipeAndLeavesNoHiddenFile) {
  using Pipes = RunOptions::Interrupt::Pipes;
  const Case journal{"replicate journal",
                     {"replicate", "--file", source_, "--target-file", target_, "--rule", match_,
                      "--journal", "{out}/j.json", "{out}/r.json"},
                     "j.json"};
  const std::string complete_result = [&] {
    const std::string out = EarlierOutputs();
    const RunResult r = RunReviewer(WithOut(journal.args, out), dir_.Fresh());
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(out + "/r.json");
  }();
  const std::string complete_journal = CompleteOutput(journal);
  struct Row {
    const char* name;
    Pipes closed;
    bool result_on_stdout;
    std::vector<int> ignored;
    int status;        // what the row expects
    bool journal_new;  // the journal's file then
  };
  const Row rows[] = {
      {"2>&1 | head", Pipes::kBoth, false, {}, 128 + SIGPIPE, false},
      {"| head, the result on standard output", Pipes::kStdout, true, {}, 128 + SIGPIPE, true},
      {"2>&1 | head, SIGPIPE ignored at the start", Pipes::kBoth, false, {SIGPIPE}, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = journal.args;
    if (row.result_on_stdout) args.pop_back();
    bool expected = false;
    for (int attempt = 0; attempt < 4 && !expected; ++attempt) {
      const std::string out = EarlierOutputs();
      const std::vector<std::string> before = FolderNames(out);
      RunOptions options;
      options.interrupt = RunOptions::Interrupt{out, ".j.json.", 0, row.closed};
      options.ignored_signals = row.ignored;
      const RunResult r = RunReviewer(WithOut(args, out), dir_.Fresh(), options);
      ASSERT_TRUE(r.interrupted) << r.err;
      EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGPIPE) << r.status << r.err;
      EXPECT_EQ(FolderNames(out), before);
      const std::string j = ReadFile(out + "/j.json");
      const std::string res = ReadFile(out + "/r.json");
      EXPECT_TRUE(j == "earlier j.json\n" || j == complete_journal) << j.size() << " bytes";
      EXPECT_TRUE(res == "earlier r.json\n" || res == complete_result) << res.size() << " bytes";
      expected = r.status == row.status && (j == complete_journal) == row.journal_new;
    }
    EXPECT_TRUE(expected) << "no run ended as the row expects";
  }
}

// The reply stalls half-way, so the download cannot be complete before
// the signal ends the run: the earlier file is the one sound outcome.
TEST_F(OutputFilesE2E, AnInterruptedDownloadLeavesTheEarlierFile) {
  // The reply's header and the first part of its body, then nothing: the
  // download is under way when the interrupt comes.
  const std::string body_start(256 << 10, 'x');
  for (const int sig : kInterruptingSignals) {
    SCOPED_TRACE(strsignal(sig));
    test_support::RawResponder stalled(
        "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + body_start, 1, true);
    const std::string out = EarlierOutputs();
    const std::vector<std::string> before = FolderNames(out);
    RunOptions options;
    options.interrupt = RunOptions::Interrupt{out, ".d.json.", sig};
    const RunResult r = RunReviewer({"--host", stalled.Url(), "--token", "t0k3n", "get-file-by-id",
                                     "--out", out + "/d.json", "p1", "b1", "bo1", "a.c"},
                                    dir_.Fresh(), options);
    ASSERT_TRUE(r.interrupted) << r.err;
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    ExpectEarlierKept(out, "d.json", before);
  }
}

// A large report over a file with another hard link is copied over it from
// the complete hidden file, never held in memory: the other name reads the
// new report, and the run's peak is that of a plain replacement.
TEST_F(OutputFilesE2E, AHardLinkedReportIsCopiedOverWithoutBeingHeld) {
  const Case diff = Cases()[5];
  const std::string plain = EarlierOutputs();
  const RunResult first = RunReviewer(WithOut(diff.args, plain), dir_.Fresh());
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string linked = EarlierOutputs();
  fs::create_hard_link(linked + "/d.json", linked + "/other.json");
  const RunResult r = RunReviewer(WithOut(diff.args, linked), dir_.Fresh());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string report = ReadFile(plain + "/d.json");
  ASSERT_GT(report.size(), size_t{30} << 20);
  EXPECT_EQ(ReadFile(linked + "/other.json"), report);
  EXPECT_EQ(fs::hard_link_count(linked + "/d.json"), 2u);
  EXPECT_LT(r.peak_rss_kb, first.peak_rss_kb + static_cast<long>(report.size() >> 11))
      << "plain " << first.peak_rss_kb << " KB, hard-linked " << r.peak_rss_kb << " KB";
}

// A tmpfs of its own at `at` (a new folder), for one test run as root;
// unmounted when the object goes.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }  // why it is not mounted

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

// A result copied over the file in place (where a rename would lose a name
// or is refused) on a disk with room for the new content once, in the
// hidden file, but not twice: the copy finds no room before it overwrites
// anything, so the run fails with the disk's error and every name of the
// user's file keeps its earlier bytes.
TEST_F(OutputFilesE2E, ACopyInPlaceWithoutRoomFailsAndKeepsTheEarlierFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  constexpr RunOptions::User kNobody{.uid = 65534, .gid = 65534};
  struct Row {
    const char* name;
    bool as_nobody;  // a user other than the file's owner runs
    std::function<void(const std::string& folder)> set_up;
    std::vector<std::string> names;  // every name of the earlier file
  };
  const Row rows[] = {
      {"a file with another hard link",
       false,
       [](const std::string& folder) {
         fs::create_hard_link(folder + "/r.json", folder + "/other.json");
       },
       {"r.json", "other.json"}},
      {"another user's file in a sticky folder",
       true,
       [](const std::string& folder) {
         fs::permissions(folder, fs::perms(01777));
         fs::permissions(folder + "/r.json", fs::perms(0666));
       },
       {"r.json"}},
  };
  // Inputs whose result (about 4 MB) fits the 6 MB disk once, not twice;
  // readable by the other user, as is the test's folder.
  fs::permissions(dir_.path(), fs::perms(0711));
  const std::string inputs = dir_.Fresh();
  fs::permissions(inputs, fs::perms(0755));
  const std::string source = inputs + "/src.json";
  const std::string target = inputs + "/tgt.json";
  const std::string match = inputs + "/match.txt";
  std::ofstream(source) << Reviews(10000, 1, true);
  std::ofstream(target) << Reviews(10000, 100001, false);
  std::ofstream(match) << "match_inv()";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string run = dir_.Fresh();
    for (const char* folder : {"tmp", "cache"}) {
      fs::create_directories(run + "/" + folder);
      fs::permissions(run + "/" + folder, fs::perms(01777));
    }
    fs::permissions(run, fs::perms(0755));
    const std::string disk = run + "/disk";
    SmallFileSystem small(disk, "6m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << small.why();
    const std::string earlier = "earlier r.json\n";
    std::ofstream(disk + "/r.json") << earlier;
    row.set_up(disk);
    const std::vector<std::string> before = FolderNames(disk);
    RunOptions options;
    if (row.as_nobody) options.user = kNobody;
    const RunResult r = RunReviewer(
        {"replicate", "--file", source, "--target-file", target, "--rule", match, disk + "/r.json"},
        run, options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "write " + disk +
                               "/r.json: No space left on device; the earlier "
                               "file is kept"))
        << r.err;
    for (const std::string& name : row.names) {
      const std::string now = ReadFile(disk + "/" + name);
      EXPECT_TRUE(now == earlier) << name << ": " << now.size() << " bytes";
    }
    EXPECT_EQ(FolderNames(disk), before);
  }
}

// A name too long for the hidden one (250 bytes) on a full disk: the
// content waits unnamed in the folder and does not fit there, so the run
// fails with the disk's error and says what the name holds: a new name
// gets no file, an existing file keeps its bytes.
TEST_F(OutputFilesE2E, ALongNameOnAFullDiskSaysWhatItLeaves) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string name(250, 'n');
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "an existing file" : "a new name");
    const std::string run = dir_.Fresh();
    const std::string disk = run + "/disk";
    SmallFileSystem small(disk, "1m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << small.why();
    const std::string out = disk + "/" + name;
    if (existed) std::ofstream(out) << "earlier\n";
    const std::vector<std::string> before = FolderNames(disk);
    const RunResult r = RunReviewer(
        {"replicate", "--file", source_, "--target-file", target_, "--rule", match_, out}, run);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string left = existed ? "; the earlier file is kept\n" : "; no file was written\n";
    EXPECT_TRUE(Has(r.err, "write " + out + ": No space left on device" + left)) << r.err;
    EXPECT_EQ(FolderNames(disk), before);
    if (existed) {
      EXPECT_EQ(ReadFile(out), "earlier\n");
    }
  }
}

// With standard output closed at start (and so on /dev/null), an output
// named by a path that leads to it is refused as the implicit standard
// output is, in every command that writes an output file: by
// /dev/stdout, /dev/fd/1, /proc/self/fd/1, or a symlink in the user's
// folder. Nothing is left beside the outputs, and a named /dev/null is
// still written.
TEST_F(OutputFilesE2E, AnOutputLeadingToAClosedStandardOutputIsRefused) {
  test_support::FakeServer server;
  server.AddUser("admin", "s3cret-pass");
  server.AddProject("p1", "Core").AddBranch("p1", "b1", "master");
  server.AddSnapshot("b1", test_support::FakeSnapshot{.id = "s1", .name = "nightly-1"});
  server.AddBranchFile("p1", "b1", "bo1", "a.c", "int main() {}\n");
  server.Start();
  const std::vector<std::string> login = {"--host", server.Url(), "--password", "s3cret-pass"};
  const std::string source = dir_.Write("in/src.json", Reviews(3, 1, true));
  const std::string target = dir_.Write("in/tgt.json", Reviews(3, 100001, false));
  const std::string match = dir_.Write("in/match.txt", "match_inv()");
  const std::string modify = dir_.Write("in/modify.txt",
                                        "set_status_if(match_source_re(warnclass, \"LEAK\"), "
                                        "status(Confirmed))");
  struct Row {
    const char* name;
    std::vector<std::string> args;  // "{out}" stands for the output folder
    std::string link;               // a symlink to /dev/stdout made in it first
    bool login = false;
  };
  const Row rows[] = {
      {"replicate result",
       {"replicate", "--file", source, "--target-file", target, "--rule", match, "/dev/stdout"}},
      {"modify result", {"modify", "--file", target, "--rule", modify, "/dev/fd/1"}},
      {"modify journal",
       {"modify", "--file", target, "--rule", modify, "--journal", "/proc/self/fd/1",
        "{out}/m.json"}},
      {"replicate report",
       {"replicate", "--file", source, "--target-file", target, "--rule", match, "--html",
        "{out}/r.json"},
       "r.html"},
      {"render page", {"render", "--from", source, "--to", "{out}/page.html"}, "page.html"},
      {"diff-review report",
       {"diff-review", "--v1", source, "--v2", target, "--rule", match, "/dev/stdout"}},
      {"analyze files list", {"analyze", "files", "--out", "/dev/stdout", source}},
      {"analyze diff-files list",
       {"analyze", "diff-files", "--out", "{out}/d.txt", source, target},
       "d.txt"},
      {"invariants listing", {"invariants", "--project", "Core", "/dev/stdout"}, "", true},
      {"get-file-by-id download",
       {"get-file-by-id", "--out", "/dev/stdout", "p1", "b1", "bo1", "a.c"},
       "",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = dir_.Fresh();
    if (!row.link.empty()) fs::create_symlink("/dev/stdout", out + "/" + row.link);
    std::vector<std::string> args = WithOut(row.args, out);
    if (row.login) args.insert(args.begin(), login.begin(), login.end());
    const std::vector<std::string> before = FolderNames(out);
    const RunResult r = RunReviewer(args, dir_.Fresh(), RunOptions{.close_stdout = true});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "standard output is closed")) << r.err;
    if (!row.link.empty()) {
      EXPECT_TRUE(fs::is_symlink(out + "/" + row.link));
    }
    // The other outputs of the run may be in place; no hidden file is left.
    for (const std::string& name : FolderNames(out)) EXPECT_FALSE(name.ends_with(".part")) << name;
  }

  // The null device named as such loses nothing the user wants.
  const RunResult to_null = RunReviewer(
      {"modify", "--file", target, "--rule", modify, "--journal", "/dev/null", "/dev/null"},
      dir_.Fresh(), RunOptions{.close_stdout = true});
  EXPECT_EQ(to_null.status, 0) << to_null.err;
}

// The inputs of the runs below: small, so that every output fits a
// socket's buffer.
struct SmallRun {
  explicit SmallRun(TestDir& dir)
      : source(dir.Write("in/src.json", Reviews(3, 1, true))),
        target(dir.Write("in/tgt.json", Reviews(3, 100001, false))),
        match(dir.Write("in/match.txt", "match_inv()")),
        modify(dir.Write("in/modify.txt",
                         "set_status_if(match_source_re(warnclass, \"LEAK\"), "
                         "status(Confirmed))")) {
    server.AddUser("admin", "s3cret-pass");
    server.AddProject("p1", "Core").AddBranch("p1", "b1", "master");
    server.AddBranchFile("p1", "b1", "bo1", "a.c", "int main() {}\n");
    server.Start();
  }
  // The args with "{to}" standing for `to` and "{out}" for `out`.
  static std::vector<std::string> With(const std::vector<std::string>& args, const std::string& to,
                                       const std::string& out) {
    std::vector<std::string> with;
    for (std::string a : args) {
      if (a == "{to}") a = to;
      if (const size_t at = a.find("{out}"); at != std::string::npos) a.replace(at, 5, out);
      with.push_back(a);
    }
    return with;
  }
  // What a run of `args` writes into a named file of a folder of its own:
  // what the same run is to write through a descriptor.
  static std::string NamedOutput(const std::vector<std::string>& args, TestDir& dir) {
    const std::string named = dir.Fresh();
    const RunResult complete = RunReviewer(With(args, named + "/named.out", named), dir.Fresh());
    EXPECT_EQ(complete.status, 0) << complete.err;
    std::string want = ReadFile(named + "/named.out");
    EXPECT_FALSE(want.empty());
    return want;
  }
  std::string source, target, match, modify;
  test_support::FakeServer server;
};

// A file given to the run on a descriptor, as the shell gives it.
struct GivenFile {
  GivenFile(const std::string& at, int flags) : path(at) {
    std::ofstream(path) << "earlier\n";
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
    // What "{ echo earlier; reviewer ...; } > f" leaves before the run.
    if (flags & O_TRUNC) {
      EXPECT_EQ(::write(fd, "earlier\n", 8), 8);
    }
    EXPECT_EQ(::stat(path.c_str(), &before), 0);
  }
  ~GivenFile() { ::close(fd); }
  GivenFile(const GivenFile&) = delete;
  GivenFile& operator=(const GivenFile&) = delete;
  // Still the same file, not a new one put in its place.
  bool SameInode() const {
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino &&
           now.st_dev == before.st_dev;
  }
  std::string path;
  int fd = -1;
  struct stat before {};
};

// An output named /dev/stdout while standard output is a file the user
// appended to ("reviewer ... /dev/stdout >> f") is written through the
// descriptor, in every command that writes one: the file keeps its
// earlier bytes and inode, and the output follows them, byte for byte what
// a named file gets.
TEST_F(OutputFilesE2E, EveryOutputNamedByAnInheritedDescriptorIsWrittenThroughIt) {
  SmallRun in(dir_);
  const std::vector<std::string> login = {"--host", in.server.Url(), "--password", "s3cret-pass"};
  struct Row {
    const char* name;
    std::vector<std::string> args;  // "{to}" stands for the output checked
    bool login = false;
  };
  const Row rows[] = {
      {"modify result", {"modify", "--file", in.target, "--rule", in.modify, "{to}"}},
      {"replicate journal",
       {"replicate", "--file", in.source, "--target-file", in.target, "--rule", in.match,
        "--journal", "{to}", "{out}/r.json"}},
      {"render page", {"render", "--from", in.source, "--to", "{to}"}},
      {"diff-review report",
       {"diff-review", "--v1", in.source, "--v2", in.target, "--rule", in.match, "{to}"}},
      {"analyze files list", {"analyze", "files", "--out", "{to}", in.source}},
      {"get-file-by-id download",
       {"get-file-by-id", "--out", "{to}", "p1", "b1", "bo1", "a.c"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    if (row.login) args.insert(args.begin(), login.begin(), login.end());
    const std::string want = SmallRun::NamedOutput(args, dir_);
    if (want.empty()) continue;

    const std::string out = dir_.Fresh();
    GivenFile given(out + "/all.txt", O_APPEND);
    const std::vector<std::string> before = FolderNames(out);
    const RunResult r = RunReviewer(SmallRun::With(args, "/dev/stdout", out), dir_.Fresh(),
                                    RunOptions{.descriptors = {{1, given.fd}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(given.path) == "earlier\n" + want) << ReadFile(given.path).substr(0, 200);
    EXPECT_TRUE(given.SameInode());
    std::vector<std::string> now = FolderNames(out);
    std::erase(now, "r.json");
    EXPECT_EQ(now, before);
  }
}

// However the path names an inherited descriptor, the output goes through
// it after what the descriptor's file or peer already has; a descriptor
// the run did not inherit, or one open only for reading, is refused before
// anything is written.
TEST_F(OutputFilesE2E, AnOutputIsWrittenThroughTheDescriptorItsPathLeadsTo) {
  SmallRun in(dir_);
  const std::vector<std::string> args = {"modify", "--file",  in.target,
                                         "--rule", in.modify, "{to}"};
  const std::string want = SmallRun::NamedOutput(args, dir_);
  ASSERT_FALSE(want.empty());
  struct Row {
    const char* name;
    int number;           // the child's descriptor the file is given on
    int flags;            // O_APPEND (">>") or O_TRUNC (">")
    std::string path;     // the output named; "{out}" stands for the folder
    std::string link;     // a symlink to /dev/stdout made in the folder first
    bool prefix = false;  // standard error: the run's log lines may follow
  };
  const Row rows[] = {
      {">> f with /dev/stdout", 1, O_APPEND, "/dev/stdout"},
      {"> f with /dev/stdout", 1, O_TRUNC, "/dev/stdout"},
      {"3>> f with /dev/fd/3", 3, O_APPEND, "/dev/fd/3"},
      {">> f with /proc/thread-self/fd/1", 1, O_APPEND, "/proc/thread-self/fd/1"},
      {">> f with a link to /dev/stdout", 1, O_APPEND, "{out}/link.json", "link.json"},
      {"2>> f with /dev/stderr", 2, O_APPEND, "/dev/stderr", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = dir_.Fresh();
    if (!row.link.empty()) fs::create_symlink("/dev/stdout", out + "/" + row.link);
    GivenFile given(out + "/all.txt", row.flags);
    const std::vector<std::string> before = FolderNames(out);
    const RunResult r =
        RunReviewer(SmallRun::With(args, SmallRun::With({row.path}, "", out)[0], out), dir_.Fresh(),
                    RunOptions{.descriptors = {{row.number, given.fd}}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string now = ReadFile(given.path);
    if (row.prefix) {
      EXPECT_TRUE(now.starts_with("earlier\n")) << now;
      EXPECT_TRUE(Has(now, want)) << now;
    } else {
      EXPECT_TRUE(now == "earlier\n" + want) << now;
    }
    EXPECT_TRUE(given.SameInode());
    EXPECT_EQ(FolderNames(out), before);
    if (!row.link.empty()) {
      EXPECT_TRUE(fs::is_symlink(out + "/" + row.link));
    }
  }

  {
    SCOPED_TRACE("standard output a socket");
    int peers[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, peers), 0);
    ASSERT_EQ(::write(peers[1], "earlier\n", 8), 8);
    const RunResult r = RunReviewer(SmallRun::With(args, "/dev/stdout", ""), dir_.Fresh(),
                                    RunOptions{.descriptors = {{1, peers[1]}}});
    ::close(peers[1]);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(peers[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    ::close(peers[0]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(got == "earlier\n" + want) << got;
  }

  {
    // "1<> f": written at the descriptor's offset, from the start, and not
    // cut: a longer earlier file keeps its tail after the output.
    SCOPED_TRACE("1<> f longer than the output");
    const std::string path = dir_.Fresh() + "/rw.txt";
    const std::string earlier(want.size() + 100, 'E');
    std::ofstream(path) << earlier;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const RunResult r = RunReviewer(SmallRun::With(args, "/dev/stdout", ""), dir_.Fresh(),
                                    RunOptions{.descriptors = {{1, fd}}});
    ::close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(path) == want + earlier.substr(want.size())) << ReadFile(path);
  }

  struct Refused {
    const char* name;
    std::string path;
    std::string error;
  };
  const Refused refused[] = {
      {"a descriptor not open at start", "/dev/fd/7",
       "open /dev/fd/7: descriptor 7 was not open when the run started"},
      {"the descriptor of the run's own log file", "/proc/self/fd/3",
       "open /proc/self/fd/3: descriptor 3 was not open when the run started"},
      {"standard input, open for reading", "/dev/stdin",
       "open /dev/stdin: descriptor 0 is not open for writing"},
  };
  for (const Refused& row : refused) {
    SCOPED_TRACE(row.name);
    const RunResult r = RunReviewer(SmallRun::With(args, row.path, ""), dir_.Fresh());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, row.error)) << r.err;
    // Refused before the run opened anything, its log file too.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.log_path, "");
  }
}

// Every output a command names is opened where the run's check resolved
// it: an opening that named its file otherwise would be refused, so each
// run below writing all its outputs into the folder its link led to shows
// that every opening took its own resolved target.
TEST_F(OutputFilesE2E, EveryNamedOutputIsOpenedWhereItsCheckResolvedIt) {
  SmallRun in(dir_);
  const std::vector<std::string> login = {"--host", in.server.Url(), "--password", "s3cret-pass"};
  const struct {
    const char* name;
    std::vector<std::string> args;  // "{out}" stands for the linked folder
    std::vector<std::string> written;
    bool login = false;
  } rows[] = {
      {"replicate",
       {"replicate", "--file", in.source, "--target-file", in.target, "--rule", in.match, "--html",
        "--journal", "{out}/j.json", "{out}/r.json"},
       {"j.json", "r.html", "r.json"}},
      {"modify",
       {"modify", "--file", in.target, "--rule", in.modify, "--html", "--journal", "{out}/j.json",
        "{out}/m.json"},
       {"j.json", "m.html", "m.json"}},
      {"diff-review",
       {"diff-review", "--v1", in.source, "--v2", in.target, "--rule", in.match, "{out}/d.json"},
       {"d.json"}},
      {"render", {"render", "--from", in.source, "--to", "{out}/p.html"}, {"p.html"}},
      {"analyze files", {"analyze", "files", "--out", "{out}/f.txt", in.source}, {"f.txt"}},
      {"analyze diff-files",
       {"analyze", "diff-files", "--out", "{out}/d.txt", in.source, in.target},
       {"d.txt"}},
      {"invariants", {"invariants", "--project", "Core", "{out}/i.json"}, {"i.json"}, true},
      {"get-file-by-id",
       {"get-file-by-id", "--out", "{out}/a.c", "p1", "b1", "bo1", "a.c"},
       {"a.c"},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string top = dir_.Fresh();
    fs::create_directory(top + "/a");
    fs::create_symlink("a", top + "/cur");
    std::vector<std::string> args = SmallRun::With(row.args, "", top + "/cur");
    if (row.login) args.insert(args.begin(), login.begin(), login.end());
    const RunResult r = RunReviewer(args, dir_.Fresh());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FolderNames(top + "/a"), row.written);
    EXPECT_EQ(FolderNames(top), (std::vector<std::string>{"a", "cur"}));
  }
}

// A descriptor the run was started with is known by the object it holds,
// whatever route through /proc names it (out of its own folder and back,
// through its root, through its working folder): the output goes through
// it after the earlier bytes, never over them from the start. A closed
// standard output reached so is refused as it is by its plain name, and a
// number the run was not started with names nothing it may write.
TEST_F(OutputFilesE2E, AStartDescriptorIsKnownByItsObjectWhateverTheRoute) {
  SmallRun in(dir_);
  const std::vector<std::string> args = {"modify", "--file",  in.target,
                                         "--rule", in.modify, "{to}"};
  const std::string want = SmallRun::NamedOutput(args, dir_);
  ASSERT_FALSE(want.empty());
  const std::string cwd = dir_.Fresh();
  std::string up;
  for (const auto& part : fs::path(cwd).relative_path()) {
    if (!part.empty()) up += "../";
  }
  const struct {
    const char* name;
    int number;
    int flags;
    std::string path;
  } rows[] = {
      {">> f, out of /proc/self and back", 1, O_APPEND, "/proc/self/../self/fd/1"},
      {"> f, through /proc/self/root", 1, O_TRUNC, "/proc/self/root/proc/self/fd/1"},
      {">> f, through /proc/self/cwd", 1, O_APPEND, "/proc/self/cwd/" + up + "proc/self/fd/1"},
      {"3>> f, out of /proc/self and back", 3, O_APPEND, "/proc/self/../self/fd/3"},
      {"2>> f, through the thread's root", 2, O_APPEND,
       "/proc/thread-self/root/proc/thread-self/fd/2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = dir_.Fresh();
    GivenFile given(out + "/all.txt", row.flags);
    const RunResult r = RunReviewer(SmallRun::With(args, row.path, out), cwd,
                                    RunOptions{.descriptors = {{row.number, given.fd}}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string now = ReadFile(given.path);
    if (row.number == 2) {
      EXPECT_TRUE(now.starts_with("earlier\n") && Has(now, want)) << now.substr(0, 200);
    } else {
      EXPECT_TRUE(now == "earlier\n" + want) << now.substr(0, 200);
    }
    EXPECT_TRUE(given.SameInode());
  }
  {
    SCOPED_TRACE("closed standard output through /proc/self/root");
    const RunResult r = RunReviewer(SmallRun::With(args, "/proc/self/root/proc/self/fd/1", ""), cwd,
                                    RunOptions{.close_stdout = true});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "standard output is closed")) << r.err;
  }
  {
    // Descriptor 3 is not the run's when it starts: the log file takes it
    // later, and must not receive the result.
    SCOPED_TRACE("a number the run was not started with");
    const std::string log = dir_.Fresh() + "/run.log";
    std::vector<std::string> logged = SmallRun::With(args, "/proc/self/../self/fd/3", "");
    logged.insert(logged.begin(), {"--log-file", log});
    const RunResult r = RunReviewer(logged, cwd);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "open /proc/self/../self/fd/3: ")) << r.err;
    EXPECT_FALSE(Has(ReadFile(log), "\"id\"")) << ReadFile(log).substr(0, 200);
  }
}

// An input named by a path that leads to standard input closed at start
// (which then holds /dev/null) is refused as that stream, in every command
// that reads a named input, before anything is written: the result file
// keeps its earlier bytes.
TEST_F(OutputFilesE2E, AnInputLeadingToAClosedStandardInputIsRefused) {
  SmallRun in(dir_);
  struct Row {
    const char* name;
    std::vector<std::string> args;  // "{to}" stands for the input named
  };
  const Row rows[] = {
      {"modify --file", {"modify", "--file", "{to}", "--rule", in.modify, "{out}/res.json"}},
      {"modify --rule", {"modify", "--file", in.target, "--rule", "{to}", "{out}/res.json"}},
      {"replicate --file",
       {"replicate", "--file", "{to}", "--target-file", in.target, "--rule", in.match,
        "{out}/res.json"}},
      {"replicate --target-file",
       {"replicate", "--file", in.source, "--target-file", "{to}", "--rule", in.match,
        "{out}/res.json"}},
      {"analyze files", {"analyze", "files", "--out", "{out}/res.json", "{to}"}},
      {"render --from", {"render", "--from", "{to}", "--to", "{out}/res.json"}},
      {"diff-review --v1",
       {"diff-review", "--v1", "{to}", "--v2", in.target, "--rule", in.match, "{out}/res.json"}},
      {"diff-review --v2",
       {"diff-review", "--v1", in.source, "--v2", "{to}", "--rule", in.match, "{out}/res.json"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = dir_.Fresh();
    std::ofstream(out + "/res.json") << "earlier\n";
    const std::vector<std::string> before = FolderNames(out);
    const RunResult r = RunReviewer(SmallRun::With(row.args, "/dev/stdin", out), dir_.Fresh(),
                                    RunOptions{.close_stdin = true});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "open /dev/stdin: standard input is closed")) << r.err;
    EXPECT_EQ(ReadFile(out + "/res.json"), "earlier\n");
    EXPECT_EQ(FolderNames(out), before);
  }
}

// A result named by a dangling symlink: the file the link names appears
// only complete, the link kept. An interrupt while it is written leaves no
// file there and nothing beside it; a run that the signal reaches only once
// the file is in place leaves the complete file.
TEST_F(OutputFilesE2E, ADanglingLinksFileAppearsOnlyComplete) {
  const Case result = Cases()[0];
  const std::string complete = CompleteOutput(result);
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "whole run");
    const std::string out = dir_.Fresh();
    fs::create_symlink("real.json", out + "/r.json");
    const std::vector<std::string> before = FolderNames(out);
    RunOptions options;
    if (interrupted) options.interrupt = RunOptions::Interrupt{out, ".real.json.", SIGTERM};
    const RunResult r = RunReviewer(WithOut(result.args, out), dir_.Fresh(), options);
    EXPECT_TRUE(fs::is_symlink(out + "/r.json"));
    if (interrupted) {
      ASSERT_TRUE(r.interrupted) << r.err;
    }
    if (!interrupted || !fs::exists(out + "/real.json")) {
      EXPECT_EQ(r.status, interrupted ? 128 + SIGTERM : 0) << r.err;
    }
    if (fs::exists(out + "/real.json")) {
      EXPECT_TRUE(ReadFile(out + "/real.json") == complete);
      std::vector<std::string> now = FolderNames(out);
      std::erase(now, "real.json");
      EXPECT_EQ(now, before);
    } else {
      EXPECT_TRUE(interrupted);
      EXPECT_EQ(FolderNames(out), before);
    }
  }
}

// A result whose file is a bind mount (a container's volume file, say),
// over which no rename goes: the complete result is copied over it in
// place, and the mount stays.
TEST_F(OutputFilesE2E, ABindMountedResultIsCopiedOverInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  const Case result = Cases()[0];
  const std::string complete = CompleteOutput(result);
  const std::string out = EarlierOutputs();
  const std::string host = dir_.Fresh() + "/host.json";
  std::ofstream(host) << "earlier host.json\n";
  const std::string target = out + "/r.json";
  if (::mount(host.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount a file: " << std::strerror(errno);
  const std::vector<std::string> before = FolderNames(out);
  const RunResult r = RunReviewer(WithOut(result.args, out), dir_.Fresh());
  struct stat on_target {
  }, on_host{};
  const bool mounted = ::stat(target.c_str(), &on_target) == 0 &&
                       ::stat(host.c_str(), &on_host) == 0 && on_target.st_ino == on_host.st_ino &&
                       on_target.st_dev == on_host.st_dev;
  ::umount2(target.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(mounted);
  EXPECT_TRUE(ReadFile(host) == complete) << ReadFile(host).substr(0, 200);
  EXPECT_EQ(FolderNames(out), before);
}

// A hidden file left by a run that was killed outright is removed by the
// next run that writes the same output; one that a live run holds is not.
TEST_F(OutputFilesE2E, OnlyLeftoversOfRunsThatAreGoneAreRemoved) {
  const std::string out = EarlierOutputs();
  const std::string leftover = out + "/.r.json.0123456789ab.part";
  std::ofstream(leftover) << "cut";
  const std::string held = out + "/.r.json.ba9876543210.part";
  std::ofstream(held) << "being written";
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(held.c_str(), O_RDONLY);
    ::flock(fd, LOCK_EX);
    ::pause();
    ::_exit(0);
  }
  // The holder has the lock once a try of ours fails.
  for (int i = 0; i < 500; ++i) {
    const int fd = ::open(held.c_str(), O_RDONLY);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (!free) break;
    ::usleep(10000);
  }
  const Case result = Cases()[0];
  const RunResult r = RunReviewer(WithOut(result.args, out), dir_.Fresh());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(ReadFile(held), "being written");
  EXPECT_NE(ReadFile(out + "/r.json"), "earlier r.json\n");
}

// A journal named /dev/stderr while standard error is a file the user
// appended to ("reviewer ... --journal /dev/stderr 2>> f") shares the
// descriptor with the run's log lines, which come before its first byte or
// after its last, never inside it: the file keeps its earlier line, then
// holds the journal whole, byte for byte what a named file gets. The
// journal is long enough to go out in several writes, its end last.
TEST_F(OutputFilesE2E, NoLogLineLandsInsideAJournalWrittenToStandardError) {
  const std::vector<std::string> args = {"replicate",
                                         "--file",
                                         dir_.Write("in/src.json", Reviews(2000, 1, true)),
                                         "--target-file",
                                         dir_.Write("in/tgt.json", Reviews(2000, 100001, false)),
                                         "--rule",
                                         dir_.Write("in/match.txt", "match_inv()"),
                                         "--journal",
                                         "{to}",
                                         "{out}/r.json"};
  const std::string want = SmallRun::NamedOutput(args, dir_);
  ASSERT_GT(want.size(), size_t{1} << 18);
  ASSERT_TRUE(want.starts_with("{\n")) << want.substr(0, 200);

  const std::string out = dir_.Fresh();
  GivenFile given(out + "/all.txt", O_APPEND);
  const RunResult r = RunReviewer(SmallRun::With(args, "/dev/stderr", out), dir_.Fresh(),
                                  RunOptions{.descriptors = {{2, given.fd}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(given.SameInode());
  const std::string all = ReadFile(given.path);
  ASSERT_TRUE(all.starts_with("earlier\n")) << all.substr(0, 200);
  // No log line is a lone "{": the first such line starts the journal.
  const size_t brace = all.find("\n{\n");
  ASSERT_NE(brace, std::string::npos) << all.substr(0, 2000);
  const std::string_view from_journal = std::string_view(all).substr(brace + 1);
  EXPECT_TRUE(from_journal.starts_with(want));
  const std::string line = "\tinfo\tWriting modification journal to /dev/stderr\n";
  const size_t logged = all.find(line);
  ASSERT_NE(logged, std::string::npos) << all.substr(0, 2000);
  EXPECT_EQ(all.find(line, logged + 1), std::string::npos);
  // The line, its time first, is wholly before the journal or after it.
  EXPECT_TRUE(logged < brace || from_journal.substr(0, logged - brace - 1).starts_with(want))
      << "logged at " << logged << ", the journal from " << brace + 1 << " to "
      << brace + 1 + want.size();
}

}  // namespace
}  // namespace rv::e2e
