/*
 * Resolves a project, branch and snapshot given by name or id to server ids, then lists the
 * snapshot's markers and keeps those matching a three-part wildcard pattern. It fetches each kept
 * marker's trace in parallel, downloads the source files they point to in parallel into a
 * ContentStore, and cuts code windows from the stored lines. Every request goes through Get, which
 * folds transport errors, the status and the trimmed body into a Reply; each caller decodes the
 * body itself and turns a decode failure into a refused reply. ResolveContext must run first,
 * because it rewrites selection_ to the ids that SnapshotPath then builds every later path from.
 */
#include "report/prompt/prompt_fetcher.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/io.h"
#include "base/logger.h"
#include "base/parallel.h"
#include "base/scanner.h"
#include "base/wildcard.h"
#include "engine/marker_adapter.h"
#include "formats/rest/envelope.h"
#include "formats/rest/markers.h"
#include "formats/rest/projects.h"
#include "net/escape.h"

namespace rv::report {
namespace {

// Returned by FetchMarkers when the marker selection does not split into exactly three
// comma-separated parts.
constexpr std::string_view kMarkerPatternError =
    "expected 3 segments in markers <warnclass|*>,<file|*>,<line|*>";

}  // namespace

// The outcome of one request, as the error messages show it: the transport
// (or decoding) error and the reply's trimmed body, each absent when there
// is none.
struct PromptDataFetcher::Reply {
  // Set only when Send itself failed; a reply with a bad status leaves it empty, so the messages
  // print "<nil>" for it.
  std::optional<Error> error;
  std::optional<std::string> shown;  // the body trimmed of white space, cut by Excerpt
  std::string body;                  // the whole body of a reply of status 200
  // True only for status 200 and cleared again by Refuse; callers test ok rather than error, since
  // a non-200 reply carries no error.
  bool ok = false;

  // Marks a reply of status 200 whose body did not decode as failed.
  void Refuse(Error why) {
    // shown is left as it was, so the failure message can still quote the excerpt of the body that
    // did not decode.
    ok = false;
    error = std::move(why);
  }
};

// Reads cache_ without the mutex, so it is called only after the parallel downloads have ended. A
// missing path returns the shared static empty list, which a caller cannot tell apart from a
// stored file with no lines.
const std::vector<std::string>& ContentStore::Get(std::string_view path) const {
  static const std::vector<std::string> kNone;
  auto it = cache_.find(std::string(path));
  return it == cache_.end() ? kNone : it->second;
}

Result<std::vector<std::string>> ContentStore::GetOrFetch(const Context& ctx, std::string_view path,
                                                          const Download& download) {
  const std::string key(path);
  {
    std::lock_guard lock(mu_);
    // The lock is released before downloading, so downloads of different paths run at the same
    // time; two tasks that miss the same path at once both download it.
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  Result<std::string> bytes = download(ctx, path);
  if (!bytes) {
    GlobalLogger().Errorf("Cannot fetch content for %v : %v", path, bytes.error());
    // Nothing is stored on failure, so a later call for the same path downloads again.
    return Fail(Errorf("cannot fetch content for %v : %w", path, bytes.error()));
  }
  std::vector<std::string> lines = SplitLines(*bytes);
  std::lock_guard lock(mu_);
  // try_emplace keeps whichever list was stored first; this caller still returns its own freshly
  // split lines.
  cache_.try_emplace(key, lines);
  return lines;
}

// Feeds the content through Scanner with a line limit of max_line; the loop ends when Scan returns
// false, either at the end of the content or on an over-long line, and the lines gathered up to
// then are the result.
std::vector<std::string> ContentStore::SplitLines(std::string_view content, size_t max_line) {
  std::vector<std::string> lines;
  lines.reserve(4096);
  std::unique_ptr<ByteReader> in = NewMemoryReader(content);
  Scanner scanner(*in, max_line);
  while (scanner.Scan()) lines.emplace_back(scanner.Text());
  return lines;
}

// Only the selection is moved out of options; the timeout is not kept here but used by
// NewPromptDataFetcher to build the client.
PromptDataFetcher::PromptDataFetcher(std::string base_url, std::string token,
                                     PromptDataFetcherOptions options, net::HttpClient client)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      selection_(std::move(options.fetch_from)),
      traces_(options.traces),
      code_size_(options.code_size),
      max_parallel_(options.max_parallel),
      client_(std::move(client)) {}

PromptDataFetcher NewPromptDataFetcher(const net::AuthValues& conn,
                                       PromptDataFetcherOptions options) {
  // Without a login the base URL stays empty, so each request URL is the bare path and the request
  // fails in Send.
  std::string base_url = conn.authenticated ? conn.base_url : "";
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  net::ClientOptions client;
  client.timeout = options.timeout;
  client.tls = conn.tls;
  if (GlobalLogger().IsDebugLevel()) client.debug_sink = net::StderrDebugSink();
  return PromptDataFetcher(std::move(base_url), conn.token, std::move(options),
                           net::HttpClient(std::move(client)));
}

size_t PromptDataFetcher::Workers() const {
  // A max_parallel of 0 or below means one worker per processor: 0 on an 8-processor machine gives
  // 8 workers.
  return static_cast<size_t>(max_parallel_ > 0 ? max_parallel_ : ProcessorCount());
}

// Sends a GET for base_url_ followed by the already escaped path, with the token as bearer
// credentials.
PromptDataFetcher::Reply PromptDataFetcher::Get(const Context& ctx, const std::string& path) const {
  net::Request request;
  request.url = base_url_ + path;
  request.bearer_token = token_;
  Result<net::Response> response = client_.Send(ctx, request);
  Reply reply;
  if (!response) {
    reply.error = std::move(response).error();
    return reply;
  }
  // The excerpt is taken for every reply that arrived, status 200 included, so a decode failure
  // can quote the body.
  reply.shown = Excerpt(ascii::TrimSpace(response->body));
  reply.ok = response->status_code == 200;
  // Other statuses leave body empty and error unset.
  if (reply.ok) reply.body = std::move(response->body);
  return reply;
}

// Meaningful only after ResolveContext has replaced the names with ids; each id is escaped as one
// segment, so a "/" inside an id becomes %2F.
std::string PromptDataFetcher::SnapshotPath() const {
  return "/api/projects/" + net::EscapeSegment(selection_.project) + "/branch/" +
         net::EscapeSegment(selection_.branch) + "/snapshots/" +
         net::EscapeSegment(selection_.snapshot);
}

// Lists the projects, picks the first exact project match and its branch, lists that branch's
// snapshots and picks one, writing each resolved id back into selection_.
Result<void> PromptDataFetcher::ResolveContext(const Context& ctx) {
  using formats::NameMatch;
  Reply reply = Get(ctx, "/api/projects");
  // The keys of the reply's object are not used; the records are visited in
  // the order of their keys.
  std::map<std::string, formats::Project> projects;
  if (reply.ok) {
    auto decoded = formats::DecodeEnvelope<std::map<std::string, formats::Project>>(reply.body);
    if (decoded) {
      projects = std::move(*decoded);
    } else {
      reply.Refuse(std::move(decoded).error());
    }
  }
  if (!reply.ok) {
    GlobalLogger().Errorf("Failed to request projects %v %v", reply.error, reply.shown);
    return Fail(Format("failed to request projects %v %v", reply.error, reply.shown));
  }

  bool resolved = false;
  // Projects are visited in key order. The first whose name or id matches has its id written into
  // selection_.project at once, so if it lacks the branch, a later project of the same name no
  // longer matches the replaced value.
  for (const auto& [key, record] : projects) {
    if (!formats::MatchNameOrID(record.project, selection_.project, NameMatch::kExact)) continue;
    selection_.project = record.project->id;
    for (const std::optional<formats::NamedEntity>& branch : record.branches) {
      if (formats::MatchNameOrID(branch, selection_.branch, NameMatch::kExact)) {
        selection_.branch = branch->id;
        resolved = true;
        break;
      }
    }
    if (resolved) break;
  }
  // The message names the project as it stands now, which is the id of the last name match if
  // there was one.
  if (!resolved) {
    return Fail(Format("failed to resolve project %v and bracnh %v", selection_.project,
                       selection_.branch));
  }

  reply = Get(ctx, "/api/projects/" + net::EscapeSegment(selection_.project) + "/branch/" +
                       net::EscapeSegment(selection_.branch) + "/snapshots");
  std::vector<formats::SnapshotListInfo> snapshots;
  if (reply.ok) {
    auto decoded = formats::DecodeEnvelope<std::vector<formats::SnapshotListInfo>>(reply.body);
    if (decoded) {
      snapshots = std::move(*decoded);
    } else {
      reply.Refuse(std::move(decoded).error());
    }
  }
  if (!reply.ok) {
    GlobalLogger().Errorf("Failed to request snapshots %v %v", reply.error, reply.shown);
    return Fail(Format("failed to request snapshots %v %v", reply.error, reply.shown));
  }
  if (snapshots.empty()) return Fail("no snapshots in given context");
  // Only the exact text "@last" or an empty snapshot picks the last listed snapshot; its id is
  // then matched by the loop below like any given id.
  if (selection_.snapshot.empty() || selection_.snapshot == "@last")
    selection_.snapshot = snapshots.back().id;
  for (const formats::SnapshotListInfo& snapshot : snapshots) {
    if (formats::MatchNameOrID(&snapshot, selection_.snapshot, NameMatch::kExact)) {
      selection_.snapshot = snapshot.id;
      GlobalLogger().Infof("Resolved context to snapshot %v", selection_.snapshot);
      return {};
    }
  }
  return Fail(Format("failed to resolve snapshot %v in %v::%v", selection_.snapshot,
                     selection_.project, selection_.branch));
}

Result<std::vector<formats::MarkerFull>> PromptDataFetcher::FetchMarkers(const Context& ctx) {
  // Splits the marker selection at every comma: "*,*,*" gives three parts, "" gives one and ",,,"
  // gives four; only three parts pass the check below.
  const std::vector<std::string_view> pattern = [this] {
    std::vector<std::string_view> parts;
    std::string_view rest = selection_.marker;
    for (size_t comma; (comma = rest.find(',')) != std::string_view::npos;) {
      parts.push_back(rest.substr(0, comma));
      rest.remove_prefix(comma + 1);
    }
    parts.push_back(rest);
    return parts;
  }();
  if (pattern.size() != 3) return Fail(std::string(kMarkerPatternError));

  const std::string markers_path = SnapshotPath() + "/markers";
  Reply reply = Get(ctx, markers_path);
  std::vector<formats::Marker> markers;
  if (reply.ok) {
    auto decoded = formats::DecodeEnvelope<std::vector<formats::Marker>>(reply.body);
    if (decoded) {
      markers = std::move(*decoded);
    } else {
      reply.Refuse(std::move(decoded).error());
    }
  }
  if (!reply.ok) {
    GlobalLogger().Errorf("Failed to request markers %v %v", reply.error, reply.shown);
    return Fail(Format("failed to request markers %v %v", reply.error, reply.shown));
  }
  GlobalLogger().Infof("Fetched %v markers, applying filter", markers.size());

  std::vector<size_t> matching;
  for (size_t i = 0; i < markers.size(); ++i) {
    formats::Marker& m = markers[i];
    if (wildcard::Match(pattern[0], m.warn_class) && wildcard::Match(pattern[1], m.file) &&
        wildcard::Match(pattern[2], std::to_string(m.line))) {
      matching.push_back(i);
    } else {
      m.id.clear();
    }
  }

  // Each task writes only its own marker and its own failure slot; the
  // lists are not resized while the tasks run.
  std::vector<std::optional<Error>> failures(matching.size());
  ParallelFor(matching.size(), Workers(), 1, [&](size_t task) {
    formats::Marker& marker = markers[matching[task]];
    // Trace requests run under the same snapshot path as the markers list, with the marker id
    // escaped as one segment.
    Reply trace = Get(ctx, markers_path + "/" + net::EscapeSegment(marker.id) + "/trace");
    if (trace.ok) {
      auto decoded = formats::DecodeEnvelope<formats::MarkerWithTrace>(trace.body);
      if (decoded) {
        // The fetched traces replace whatever traces came with the markers list.
        marker.traces = std::move(decoded->traces);
        return;
      }
      trace.Refuse(std::move(decoded).error());
    }
    // The excerpt comes before the error here, the other way round from every other request
    // message.
    failures[task] =
        Error(Format("failed to request marker trace %v %v", trace.shown, trace.error));
  });
  // Runs after all tasks have finished; the failure returned is the first in marker order, not the
  // first to happen.
  for (std::optional<Error>& failure : failures)
    if (failure) return Fail(std::move(*failure));

  // Removes the markers filtered out above, now that no task holds an index into the list.
  std::erase_if(markers, [](const formats::Marker& m) { return m.id.empty(); });
  return engine::ToMarkerFull(engine::AdaptMarkers({}, markers));
}

Result<std::string> PromptDataFetcher::DownloadFile(const Context& ctx,
                                                    std::string_view path) const {
  // The "$" after files/ is part of the path; EscapePathSegments keeps the "/" between segments.
  // Only status 200 counts, and the logged value is the transport error, "<nil>" for a bad status.
  Reply reply = Get(ctx, SnapshotPath() + "/files/$" + net::EscapePathSegments(path));
  if (reply.ok) return std::move(reply.body);
  GlobalLogger().Warnf("Failed to get file content for %v %v", path, reply.error);
  return Fail(Format("failed to get file content for %v %v", path, reply.error));
}

Result<PromptData> PromptDataFetcher::Fetch(const Context& ctx) {
  RV_TRY(ResolveContext(ctx));
  PromptData data;
  data.markers = RV_TRY(FetchMarkers(ctx));
  // Trace locations get download tasks and windows only with kFetch; with kLeaveOut their traces
  // are still returned.
  const bool with_traces = traces_ == TraceCode::kFetch;

  // One download task per marker and, with traces, per trace location that
  // has `spec` false, in list order.
  struct Task {
    const formats::MarkerFull* marker;
    const formats::MarkerFull::Location* location;  // nullptr: the marker's own file
  };
  std::vector<Task> tasks;
  // The pointers into data.markers stay valid because the list is not changed after this point.
  for (const formats::MarkerFull& marker : data.markers) {
    tasks.push_back({&marker, nullptr});
    if (!with_traces) continue;
    for (const formats::MarkerFull::Trace& trace : marker.traces)
      for (const formats::MarkerFull::Location& location : trace.locations)
        if (!location.spec) tasks.push_back({&marker, &location});
  }
  ContentStore store(1024);
  const ContentStore::Download download = [this](const Context& c, std::string_view path) {
    return DownloadFile(c, path);
  };
  // Failures are only logged here; a file that cannot be fetched simply leaves the windows that
  // need it out.
  ParallelFor(tasks.size(), Workers(), 1, [&](size_t i) {
    const Task& task = tasks[i];
    if (task.location == nullptr) {
      const formats::MarkerFull& m = *task.marker;
      Result<std::vector<std::string>> lines = store.GetOrFetch(ctx, m.file, download);
      if (!lines) {
        GlobalLogger().Errorf("Failed to get content for file %v skip marker %v:%v, %v", m.file,
                              m.warn_class, m.line, lines.error());
      }
      return;
    }
    const formats::MarkerFull::Location& l = *task.location;
    Result<std::vector<std::string>> lines = store.GetOrFetch(ctx, l.file, download);
    if (!lines) {
      GlobalLogger().Errorf("Failed to get content for file %v skip marker trace location %v, %v",
                            l.file, l.info, lines.error());
    }
  });

  // Runs after every download task has ended, which is what allows store.Get to read without the
  // lock.
  for (const formats::MarkerFull& marker : data.markers) {
    const std::vector<std::string>& lines = store.Get(marker.file);
    if (!lines.empty()) {
      std::optional<CodeData> window = CutCodeWindow(marker.file, lines, marker.line, code_size_);
      // Two markers on the same file and line share one key; the later one overwrites it with a
      // window cut the same way.
      if (window) data.code.insert_or_assign(CodeKey(marker.file, marker.line), *std::move(window));
    }
    if (!with_traces) continue;
    for (const formats::MarkerFull::Trace& trace : marker.traces) {
      for (const formats::MarkerFull::Location& location : trace.locations) {
        if (location.spec) continue;
        const std::vector<std::string>& trace_lines = store.Get(location.file);
        const uint64_t key = CodeKey(location.file, location.line);
        // A location whose key a marker or earlier location already filled keeps that window, and
        // a file without lines, missing or empty, gives no window.
        if (trace_lines.empty() || data.code.contains(key)) continue;
        std::optional<CodeData> window =
            CutCodeWindow(location.file, trace_lines, location.line, code_size_);
        if (window) data.code.emplace(key, *std::move(window));
      }
    }
  }
  return data;
}

}  // namespace rv::report
