// Gathers the data of the prompts of one run from the history server: the
// project, branch and snapshot the user named, the snapshot's markers that
// match a pattern, their traces, and the source files they point to, cut into
// code windows.
//
// The fetcher talks to the server with an HTTP client of its own, made from
// a connection record that has been through the login. Requests for the
// markers' traces and for source files run in parallel, each group bounded
// to a fixed number of requests at once; the caller waits for each group.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/auth_values.h"
#include "net/http.h"
#include "report/prompt/prompt_data.h"

namespace rv::report {

// Whether the source files of trace locations are downloaded and cut into
// windows of their own.
enum class TraceCode { kLeaveOut, kFetch };

struct PromptDataFetcherOptions {
  // The selection: project, branch and snapshot by name or id (exactly, letter
  // case included; an empty snapshot or "@last" is the branch's last one), and
  // the marker pattern "<warnclass|*>,<file|*>,<line|*>". Default: empty.
  net::ContextValues fetch_from;
  // Default: the trace locations' files are fetched.
  TraceCode traces = TraceCode::kFetch;
  // Lines on each side of a marked line; 0 or below means kDefaultCodeSize.
  int64_t code_size = kDefaultCodeSize;
  // Limit of each request, reading the reply included.
  std::chrono::milliseconds timeout = std::chrono::seconds(900);
  // Requests at once in each parallel group; 0 or below: ProcessorCount().
  int max_parallel = 0;

  PromptDataFetcherOptions& WithFetchFrom(net::ContextValues values) {
    fetch_from = std::move(values);
    return *this;
  }
  PromptDataFetcherOptions& WithTraces(TraceCode value) {
    traces = value;
    return *this;
  }
  PromptDataFetcherOptions& WithCodeSize(int64_t lines) {
    code_size = lines;
    return *this;
  }
};

// The lines of the source files of one Fetch, each file downloaded once
// unless several tasks ask for it before the first download is stored.
//
// Thread-safety: GetOrFetch may run on any number of threads at once; the
// mutex is held for the lookup and the insertion only, never during a
// download. Get takes no lock: call it once no GetOrFetch runs.
class ContentStore {
 public:
  // (request context, path) -> the file's bytes.
  using Download = std::function<Result<std::string>(const Context&, std::string_view path)>;

  explicit ContentStore(size_t files = 1024) { cache_.reserve(files); }

  // The stored lines of the path; an empty list when there are none.
  const std::vector<std::string>& Get(std::string_view path) const;

  // The stored lines of the path, or the lines of what `download` gives,
  // stored unless another task stored the path first (the first stored list
  // stays). A failed download is logged at the error level as "Cannot fetch
  // content for %v : %v", stores nothing and fails with "cannot fetch content
  // for %v : %w".
  Result<std::vector<std::string>> GetOrFetch(const Context& ctx, std::string_view path,
                                              const Download& download);

  // A file's content as lines: a line feed ends a line and is dropped, as is
  // a carriage return before it; text after the last line feed is a last
  // line; no content has no lines. A line longer than max_line ends the
  // split: the lines before it are the file's lines.
  static std::vector<std::string> SplitLines(std::string_view content, size_t max_line = 32 << 20);

 private:
  std::mutex mu_;
  // By the path itself: a hash of it could let two files share their lines.
  std::unordered_map<std::string, std::vector<std::string>> cache_;
};

class PromptDataFetcher {
 public:
  // Resolves the selection, lists the snapshot's markers, keeps the matching
  // ones with their traces, downloads the files they (and, with
  // TraceCode::kFetch, their trace locations whose `spec` member is false)
  // point to, and cuts the windows. ctx goes with every request.
  //
  // Fails only while resolving or listing, with the errors of the server's
  // replies: "failed to request projects %v %v", "failed to resolve project
  // %v and bracnh %v", "failed to request snapshots %v %v", "no snapshots in
  // given context", "failed to resolve snapshot %v in %v::%v", "expected 3
  // segments in markers <warnclass|*>,<file|*>,<line|*>" (before any markers
  // request), "failed to request markers %v %v", "failed to request marker
  // trace %v %v" (the earliest failing marker in list order; all trace
  // requests still run to their end). A request fails on a transport error,
  // a status other than 200 or a reply that does not decode; its two values
  // are the error and the reply's body trimmed of white space (the trace
  // request gives them the other way round), each "<nil>" when absent. A file
  // that cannot be downloaded is logged and leaves its markers without a
  // window.
  //
  // The resolved ids replace the names of the selection, so a second call
  // asks for the same snapshot again.
  Result<PromptData> Fetch(const Context& ctx);

  // The selection, with the ids resolved so far.
  const net::ContextValues& Selection() const { return selection_; }

 private:
  friend PromptDataFetcher NewPromptDataFetcher(const net::AuthValues& conn,
                                                PromptDataFetcherOptions options);
  PromptDataFetcher(std::string base_url, std::string token, PromptDataFetcherOptions options,
                    net::HttpClient client);

  struct Reply;
  Reply Get(const Context& ctx, const std::string& path) const;
  Result<void> ResolveContext(const Context& ctx);
  Result<std::vector<formats::MarkerFull>> FetchMarkers(const Context& ctx);
  Result<std::string> DownloadFile(const Context& ctx, std::string_view path) const;
  std::string SnapshotPath() const;
  size_t Workers() const;

  std::string base_url_;  // no trailing "/"
  std::string token_;
  net::ContextValues selection_;
  TraceCode traces_;
  int64_t code_size_;
  int max_parallel_;
  net::HttpClient client_;
};

// A fetcher over the connection record as it is now: its base URL (empty
// unless the login succeeded; trailing "/" removed), token and TLS settings
// are copied, without taking the record's mutex, and the record is not
// kept. With the process logger at the debug level, each exchange is
// written to standard error with its secrets masked. Never fails; without a
// login every request fails.
PromptDataFetcher NewPromptDataFetcher(const net::AuthValues& conn,
                                       PromptDataFetcherOptions options = {});

}  // namespace rv::report
