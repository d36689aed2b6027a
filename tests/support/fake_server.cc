/*
 * Runs an in-process HTTP server standing in for the review service: a LoopbackServer carries the
 * connections and records each request, and one catch-all handler sends every request to
 * State::Handle. Handle first applies any injected fault matching the method and path, then,
 * unless the fault supplies the whole reply, Dispatch finds the route, checks the bearer token and
 * calls the endpoint, which reads and writes the users, tokens, projects, branches, snapshots and
 * files a test set up through FakeServer's chainable setters. Every setter, reader and endpoint
 * works under State::mu; only the in-flight counters are atomics outside it. The free helpers at
 * the end build and inspect bodies, credentials and captured texts for tests.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/base64.h"
#include "base/gzip.h"
#include "base/io.h"
#include "formats/rest/auth_settings.h"
#include "formats/rest/envelope.h"
#include "formats/rest/json_fields.h"
#include "formats/rest/links.h"
#include "formats/rest/login_data.h"
#include "formats/rest/projects.h"
#include "formats/review_file.h"
#include "formats/review_stream.h"

namespace rv::test_support {
namespace {

using formats::OrderedJson;

// A value with no JSON form is written as the literal null.
std::string JsonOf(const Result<OrderedJson>& json) {
  return json ? formats::JsonText(*json) : std::string("null");
}

// The reply envelope around a payload.
std::string Envelope(std::string_view status, const std::optional<OrderedJson>& result,
                     std::string_view message = "") {
  // OrderedJson keeps insertion order, so the envelope reads status, then message, then result;
  // message and result are left out when empty or absent.
  OrderedJson env = OrderedJson::object();
  env["status"] = status;
  if (!message.empty()) env["message"] = message;
  if (result) env["result"] = *result;
  return formats::JsonText(env);
}

void ReplyJson(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

void ReplyError(httplib::Response& res, int status, std::string_view message) {
  ReplyJson(res, status, Envelope("error", std::nullopt, message));
}

// The record in an "ok" envelope, or a 500 reply when it has no JSON form.
void ReplyEnvelope(httplib::Response& res, const Result<OrderedJson>& json) {
  // A record that cannot be turned into JSON becomes a 500 error envelope carrying the conversion
  // message.
  if (!json) return ReplyError(res, 500, json.error().Message());
  ReplyJson(res, 200, Envelope("ok", *json));
}

void ReplyNoEndpoint(httplib::Response& res) { ReplyError(res, 404, "no such endpoint"); }

bool IsGzip(std::string_view data) {
  // The two magic bytes that open every gzip stream; data shorter than two bytes is never taken as
  // gzip.
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

// Shuts the server side of one connection down, found by its two ports
// among the process's descriptors; the peer then reads the end of the
// stream without any reply.
void ShutDownConnection(int local_port, int remote_port) {
  std::error_code ec;
  // Each entry of /proc/self/fd is named by a descriptor number; an error opening the directory is
  // reported through ec and leaves the loop empty instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    // Descriptors that are not sockets fail getsockname and are skipped; only IPv4 sockets bound
    // to the server's port go on.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != local_port)
      continue;
    len = sizeof peer;
    // The peer's port tells this connection apart from others on the same listening port; every
    // descriptor matching both ports is shut down.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        ntohs(peer.sin_port) != remote_port)
      continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

// An injected fault: the method must equal the request's and the path must match the whole
// pattern.
struct FaultEntry {
  std::string method;
  std::unique_ptr<RE2> path;
  Fault fault;
};

struct BranchNode {
  std::string id, name;
  std::vector<std::string> snapshots;  // ids, in order
};
struct ProjectNode {
  std::string id, name;
  std::vector<std::string> branches;  // ids, in order
};
struct SnapshotNode {
  FakeSnapshot snapshot;
  std::string branch;
  std::vector<formats::Marker> markers;
};

}  // namespace

struct FakeServer::State {
  explicit State(Scheme scheme) : loopback(scheme) {}

  LoopbackServer loopback;

  mutable std::mutex mu;  // guards everything below
  // Login and password pairs; a login needs an exact pair.
  std::vector<std::pair<std::string, std::string>> users;
  std::vector<formats::AuthServer> ldap_servers;
  // Pairs of authentication type and server that logins accept; the built-in pair admits type
  // "trovir" with an empty server.
  std::vector<std::pair<std::string, std::string>> accepted_auth = {{"trovir", ""}};
  std::vector<std::string> tokens;  // issued or added, in order
  // A revoked token stays in tokens, so it still appears in Tokens and Secrets, but Valid refuses
  // it.
  std::vector<std::string> revoked;
  // Queued by SetNextToken and handed out before any generated token.
  std::vector<std::string> next_tokens;
  // Counts generated tokens only, numbering them from 1.
  int issued = 0;
  // When set, a successful login still issues and stores its token but replies without it.
  bool login_without_token = false;
  // When cleared, Dispatch lets every request through without looking at the Authorization header.
  bool check_bearer = true;

  std::vector<ProjectNode> projects;
  // Branches and snapshots are kept by id across all projects, so an id names one node
  // server-wide; projects hold only the id lists.
  std::map<std::string, BranchNode> branches;
  std::map<std::string, SnapshotNode> snapshots;
  std::map<std::string, std::string> markup;  // branch id -> fixture bytes

  // The reply Import sends once an upload reads cleanly; SetImportReply changes it.
  int import_status = 200;
  std::string import_body = R"({"status":"ok"})";
  std::string import_content_type = "application/json";
  // Every import request in arrival order, refused ones included.
  std::vector<FakeImport> imports;

  // Keyed by project id, branch id, and the build_object_id and file_name query values.
  std::map<std::array<std::string, 4>, std::string> branch_files;
  // Keyed by snapshot id and file path without its leading "$".
  std::map<std::pair<std::string, std::string>, std::string> snapshot_files;
  // The entries of every match request, appended in arrival order.
  std::vector<formats::MatchHTTPEntry> match_entries;
  // The replies of the markers' trace requests, by (snapshot id, marker id).
  std::map<std::pair<std::string, std::string>, std::vector<formats::Trace>> marker_traces;

  // Checked in injection order; the first one matching a request is used.
  std::vector<FaultEntry> faults;

  // Requests being handled now and the most handled at once; not under mu.
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};

  // --- Helpers; callers hold mu.
  bool Valid(std::string_view token) const {
    // A token is valid while it was issued or added and has not been revoked; the empty token
    // never is.
    return !token.empty() && std::find(tokens.begin(), tokens.end(), token) != tokens.end() &&
           std::find(revoked.begin(), revoked.end(), token) == revoked.end();
  }
  const ProjectNode* FindProject(std::string_view id_or_name) const {
    // Ids are tried before names, so a project whose id equals another project's name is the one
    // found.
    for (const auto& p : projects)
      if (p.id == id_or_name) return &p;
    for (const auto& p : projects)
      if (p.name == id_or_name) return &p;
    return nullptr;
  }
  const BranchNode* FindBranch(const ProjectNode& p, std::string_view id_or_name) const {
    // As for projects, ids before names, and only among the branches this project lists.
    for (const auto& id : p.branches)
      if (id == id_or_name) return &branches.at(id);
    for (const auto& id : p.branches)
      if (branches.at(id).name == id_or_name) return &branches.at(id);
    return nullptr;
  }
  // The snapshot of the path's three ids, when they name one.
  const SnapshotNode* FindSnapshot(std::string_view p, std::string_view b,
                                   std::string_view s) const {
    auto it = snapshots.find(std::string(s));
    // The snapshot must be on branch b and b must be listed by a project with id p; here only ids
    // count, not names.
    if (it == snapshots.end() || it->second.branch != b) return nullptr;
    for (const auto& project : projects)
      if (project.id == p && std::count(project.branches.begin(), project.branches.end(), b) > 0)
        return &it->second;
    return nullptr;
  }
  std::optional<Fault> TakeFault(const std::string& method, const std::string& path) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->method != method || !RE2::FullMatch(path, *it->path)) continue;
      Fault f = it->fault;
      // A fault with times above zero serves that many requests and is then removed: times 2
      // serves two and the third goes through untouched. With times zero or below it stays for
      // every matching request.
      if (it->fault.times > 0 && --it->fault.times == 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
  void Dispatch(const RecordedRequest& r, httplib::Response& res);
  std::string IssueToken();
  // The endpoints (the route table in Dispatch).
  void Login(const RecordedRequest& r, httplib::Response& res);
  void LoginByQuery(const RecordedRequest& r, httplib::Response& res);
  void Logout(const RecordedRequest& r, httplib::Response& res);
  void AuthSettings(const RecordedRequest& r, httplib::Response& res);
  void Projects(const RecordedRequest& r, httplib::Response& res);
  void FullProjects(const RecordedRequest& r, httplib::Response& res);
  void BranchSnapshots(const RecordedRequest& r, httplib::Response& res);
  void Markers(const RecordedRequest& r, httplib::Response& res);
  void MarkerTrace(const RecordedRequest& r, httplib::Response& res);
  void GenerateLinks(const RecordedRequest& r, httplib::Response& res);
  void Export(const RecordedRequest& r, httplib::Response& res);
  void Import(const RecordedRequest& r, httplib::Response& res);
  void BranchFile(const RecordedRequest& r, httplib::Response& res);
  void SnapshotFile(const RecordedRequest& r, httplib::Response& res);
  void Match(const RecordedRequest& r, httplib::Response& res);
};

void FakeServer::State::Handle(const httplib::Request& req, httplib::Response& res) {
  // Counts the request as in flight for the whole call, delay included; the destructor lowers the
  // count on every return path.
  struct InFlight {
    State* state;
    explicit InFlight(State* s) : state(s) {
      const int now = ++state->in_flight;
      int most = state->max_in_flight.load();
      // Raises max_in_flight to the current count unless another request already stored a higher
      // one; compare_exchange_weak reloads `most` each time it loses.
      while (now > most && !state->max_in_flight.compare_exchange_weak(most, now)) {
      }
    }
    ~InFlight() { --state->in_flight; }
  } in_flight_mark(this);
  // Recorded before any fault applies, so requests whose connection is cut or whose reply is
  // replaced still show up in Requests.
  RecordedRequest r = loopback.Record(req);
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu);
    // mu is released before the delay, so a delayed request holds up neither other requests nor
    // the test's setters.
    fault = TakeFault(r.method, r.path);
  }
  if (fault && fault->delay.count() > 0) loopback.Wait(fault->delay);
  if (fault && fault->close_connection) {
    // The 500 status never reaches the client, since its connection is already shut down.
    ShutDownConnection(req.local_port, req.remote_port);
    res.status = 500;
    return;
  }
  // A fault giving a status or a body replaces the endpoint entirely: status alone sends an empty
  // body, body alone sends 200. A fault with neither still lets Dispatch answer and only alters
  // that reply afterwards.
  if (fault && (fault->status || fault->body)) {
    res.status = fault->status.value_or(200);
    res.set_content(fault->body.value_or(""), "application/json");
  } else {
    std::lock_guard lock(mu);
    // Endpoints run one at a time under mu; only recording, fault lookup and delays overlap.
    Dispatch(r, res);
  }
  if (!fault) return;
  // An empty content type in the fault leaves the reply with no Content-Type header at all.
  if (fault->content_type) {
    res.headers.erase("Content-Type");
    if (!fault->content_type->empty()) res.set_header("Content-Type", *fault->content_type);
  }
  switch (fault->body_fault) {
    case Fault::Body::kAsIs: break;
    case Fault::Body::kInvalidJson:
      // A JSON text cut off in the middle of an object.
      res.body = R"({"status":"ok","result":[{"id":"m1","invariant":)";
      break;
    case Fault::Body::kNotGzip: res.body = "this is not a gzip stream\n"; break;
    case Fault::Body::kTruncatedGzip: {
      // A plain body is compressed first so the cut applies to a real gzip stream.
      std::string z = IsGzip(res.body) ? res.body : Gzip(res.body);
      // The 8-byte trailer and at least one byte of the compressed data go.
      z.resize(std::max<size_t>(10, z.size() - 9));
      res.body = std::move(z);
      break;
    }
  }
}

namespace {

using Handler = void (FakeServer::State::*)(const RecordedRequest&, httplib::Response&);

// Whether a route needs a bearer token.
enum Access : uint8_t {
  kToken,  // a valid bearer token or a 401 reply, while the server checks them
  kOpen,   // answered without a token
};

// One endpoint: its method and path, a segment per element of the pattern,
// where "*" stands for any one segment and a last "**" for one or more.
struct Route {
  std::string_view method;
  std::string_view path;
  Handler handle;
  Access access = kToken;
};

// A route matches when the method is equal and its pattern uses up the request's segments exactly,
// "**" excepted.
bool Matches(const Route& route, const RecordedRequest& r) {
  if (route.method != r.method) return false;
  const std::vector<std::string>& s = r.segments;
  size_t i = 0;
  // Each pass takes one pattern segment off `rest` and compares it with request segment i.
  for (std::string_view rest = route.path; !rest.empty(); ++i) {
    const size_t slash = rest.find('/');
    const std::string_view want = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (want == "**") return s.size() > i;
    if (i >= s.size() || (want != "*" && s[i] != want)) return false;
  }
  // Every request segment must be used: "api/projects" does not match api/projects/p1.
  return i == s.size();
}

}  // namespace

// Picks the route, checks the token where the route or its absence calls for it, then calls the
// endpoint; the caller holds mu.
void FakeServer::State::Dispatch(const RecordedRequest& r, httplib::Response& res) {
  using S = State;
  // clang-format off
  static constexpr Route kRoutes[] = {
      {"POST", "api/public/login",                                    &S::Login, kOpen},
      {"POST", "api/login",                                           &S::LoginByQuery, kOpen},
      {"GET",  "api/auth_settings",                                   &S::AuthSettings, kOpen},
      {"POST", "api/logout",                                          &S::Logout},
      {"GET",  "api/projects",                                        &S::Projects},
      {"GET",  "api/fullprojects",                                    &S::FullProjects},
      {"GET",  "api/projects/*/branch/*/snapshots",                   &S::BranchSnapshots},
      {"GET",  "api/projects/*/branch/*/snapshots/*/markers",         &S::Markers},
      {"GET",  "api/projects/*/branch/*/snapshots/*/markers/*/trace", &S::MarkerTrace},
      {"GET",  "api/projects/*/branch/*/snapshots/*/files/**",        &S::SnapshotFile},
      {"GET",  "api/public/projects/*/branch/*/file",                 &S::BranchFile},
      {"POST", "api/generatelink",                                    &S::GenerateLinks},
      {"POST", "api/public/markup/export",                            &S::Export},
      {"POST", "api/public/markup/import",                            &S::Import},
      {"POST", "api/matching/match",                                  &S::Match},
  };
  // clang-format on
  const auto found = std::ranges::find_if(kRoutes, [&](const Route& c) { return Matches(c, r); });
  // The first route in table order that matches wins.
  const Route* route = found == std::end(kRoutes) ? nullptr : found;
  // The token is checked before the unknown-endpoint reply, so with bearer checking on, an unknown
  // path without a valid token gets 401, not 404.
  if (check_bearer && (route == nullptr || route->access != kOpen)) {
    std::string auth = r.Header("authorization");
    const bool bearer = auth.starts_with("Bearer ");
    // The token is everything after "Bearer ", so a header with two blanks carries a token
    // starting with a blank, which is not among those issued.
    if (!bearer || !Valid(std::string_view(auth).substr(7))) {
      ReplyError(res, 401, "unauthorized");
      return;
    }
  }
  if (route == nullptr) return ReplyNoEndpoint(res);
  (this->*route->handle)(r, res);
}

// The Basic credentials of the header must equal the body's login and password, the pair must be a
// known user and the body's auth type and server an accepted pair; any miss gives 401.
void FakeServer::State::Login(const RecordedRequest& r, httplib::Response& res) {
  Result<formats::LoginData> data = formats::FromJsonText<formats::LoginData>(r.body);
  if (!data) return ReplyError(res, 400, data.error().Message());
  std::optional<std::string> basic;
  if (const std::string auth = r.Header("authorization"); auth.starts_with("Basic "))
    basic = DecodeBase64(std::string_view(auth).substr(6));
  const std::string given = data->login + ":" + data->password;
  const bool known =
      std::count(users.begin(), users.end(), std::pair{data->login, data->password}) > 0;
  const bool accepted = std::count(accepted_auth.begin(), accepted_auth.end(),
                                   std::pair{data->auth_type, data->server}) > 0;
  if (!basic || *basic != given || !known || !accepted) return ReplyError(res, 401, "unauthorized");
  // The token is issued, stored and valid even when the reply below leaves it out.
  const std::string token = IssueToken();
  if (login_without_token) return ReplyJson(res, 200, R"({"status":"ok"})");
  OrderedJson reply = OrderedJson::object();
  reply["token"] = token;
  ReplyJson(res, 200, formats::JsonText(reply));
}

std::string FakeServer::State::IssueToken() {
  std::string token;
  // Queued tokens are handed out first in, first out.
  if (!next_tokens.empty()) {
    token = next_tokens.front();
    next_tokens.erase(next_tokens.begin());
  } else {
    // The first generated token of a server on port 8080 is "fake-token-1-8080"; the port keeps
    // tokens of two servers in one test apart.
    token = "fake-token-" + std::to_string(++issued) + "-" + std::to_string(loopback.Port());
  }
  tokens.push_back(token);
  return token;
}

// The login of the `ai` group: the authentication type and server in the
// query, the credentials in the Authorization header (Basic: a known user
// gets a new token; Bearer: a valid token is answered with itself).
void FakeServer::State::LoginByQuery(const RecordedRequest& r, httplib::Response& res) {
  std::string auth_type = r.Query("auth_type");
  // A missing auth_type is taken as "trovir", which the built-in accepted pair takes with an empty
  // server.
  if (auth_type.empty()) auth_type = "trovir";
  const bool accepted = std::count(accepted_auth.begin(), accepted_auth.end(),
                                   std::pair{auth_type, r.Query("server")}) > 0;
  const std::string auth = r.Header("authorization");
  std::string token;
  if (accepted && auth.starts_with("Basic ")) {
    const std::optional<std::string> basic = DecodeBase64(std::string_view(auth).substr(6));
    // Split at the first colon, so a password may hold colons but a login may not; base64 that
    // does not decode, or text without a colon, refuses the login.
    const size_t colon = basic ? basic->find(':') : std::string::npos;
    if (colon != std::string::npos &&
        std::count(users.begin(), users.end(),
                   std::pair{basic->substr(0, colon), basic->substr(colon + 1)}) > 0)
      token = IssueToken();
  } else if (accepted && auth.starts_with("Bearer ") && Valid(std::string_view(auth).substr(7))) {
    // A valid bearer token is answered with itself; no new token is issued.
    token = auth.substr(7);
  }
  if (token.empty()) return ReplyError(res, 401, "unauthorized");
  if (login_without_token) return ReplyJson(res, 200, R"({"status":"ok"})");
  OrderedJson reply = OrderedJson::object();
  reply["token"] = token;
  ReplyJson(res, 200, formats::JsonText(reply));
}

void FakeServer::State::Logout(const RecordedRequest& r, httplib::Response& res) {
  const std::string auth = r.Header("authorization");
  // Any bearer text is added to revoked, known or not, and the reply is "ok" either way.
  if (auth.starts_with("Bearer ")) revoked.push_back(auth.substr(7));
  ReplyJson(res, 200, Envelope("ok", std::nullopt));
}

void FakeServer::State::AuthSettings(const RecordedRequest&, httplib::Response& res) {
  formats::AuthSettings out;
  out.servers = ldap_servers;
  // The trovir kind is reported enabled and default beside whatever LDAP servers were added.
  out.trovir.enabled = true;
  out.trovir.is_default = true;
  out.local_auth = true;
  ReplyJson(res, 200, Envelope("ok", *formats::ToJson(out)));
}

// The project list, a branch's snapshot list and a marker's traces are what
// the prompt data fetcher asks for.
void FakeServer::State::Projects(const RecordedRequest&, httplib::Response& res) {
  // Keyed by project id, so two projects with the same id merge into one record holding both
  // branch lists.
  std::map<std::string, formats::Project> out;
  for (const ProjectNode& p : projects) {
    formats::Project& record = out[p.id];
    record.project = formats::NamedEntity{.id = p.id, .name = p.name};
    for (const std::string& b : p.branches)
      record.branches.push_back(formats::NamedEntity{.id = b, .name = branches.at(b).name});
  }
  ReplyEnvelope(res, formats::ToJson(out));
}

void FakeServer::State::FullProjects(const RecordedRequest&, httplib::Response& res) {
  formats::FullProjects fp;
  for (const ProjectNode& p : projects) {
    fp.projects[p.id] = formats::NamedEntity{.id = p.id, .name = p.name};
    for (const std::string& b : p.branches) {
      const BranchNode& branch = branches.at(b);
      fp.branches[b] = formats::NamedEntity{.id = b, .name = branch.name};
      // container maps each branch id to its project and each snapshot id to its branch.
      fp.container[b] = p.id;
      for (const std::string& id : branch.snapshots) {
        const FakeSnapshot& snap = snapshots.at(id).snapshot;
        fp.snapshots[id] =
            formats::SnapshotDescriptor{snap.id, snap.name, snap.build_object, snap.time};
        fp.container[id] = b;
      }
    }
  }
  ReplyEnvelope(res, formats::ToJson(fp));
}

void FakeServer::State::BranchSnapshots(const RecordedRequest& r, httplib::Response& res) {
  const std::vector<std::string>& s = r.segments;
  // Segment 2 is the project id and segment 4 the branch id; names are not matched here.
  auto project = std::find_if(projects.begin(), projects.end(),
                              [&](const ProjectNode& p) { return p.id == s[2]; });
  if (project == projects.end() ||
      std::count(project->branches.begin(), project->branches.end(), s[4]) == 0)
    return ReplyError(res, 404, "no such branch");
  std::vector<formats::SnapshotListInfo> out;
  for (const std::string& id : branches.at(s[4]).snapshots) {
    formats::SnapshotListInfo info;
    info.id = id;
    info.name = snapshots.at(id).snapshot.name;
    out.push_back(std::move(info));
  }
  ReplyEnvelope(res, formats::ToJson(out));
}

void FakeServer::State::Markers(const RecordedRequest& r, httplib::Response& res) {
  const std::vector<std::string>& s = r.segments;
  // Segments 2, 4 and 6 hold the project, branch and snapshot ids.
  const SnapshotNode* snap = FindSnapshot(s[2], s[4], s[6]);
  if (snap == nullptr) return ReplyError(res, 404, "no such snapshot");
  ReplyEnvelope(res, formats::ToJson(snap->markers));
}

void FakeServer::State::MarkerTrace(const RecordedRequest& r, httplib::Response& res) {
  const std::vector<std::string>& s = r.segments;
  const SnapshotNode* snap = FindSnapshot(s[2], s[4], s[6]);
  // With no snapshot the value-initialized iterator is never compared, since the check below tests
  // snap first.
  auto marker = snap == nullptr
                    ? std::vector<formats::Marker>::const_iterator{}
                    : std::find_if(snap->markers.begin(), snap->markers.end(),
                                   [&](const formats::Marker& m) { return m.id == s[8]; });
  if (snap == nullptr || marker == snap->markers.end())
    return ReplyError(res, 404, "no such marker");
  formats::MarkerWithTrace out;
  static_cast<formats::Marker&>(out) = *marker;
  // The copied base-class traces are cleared so the reply carries traces only in MarkerWithTrace's
  // own field.
  out.formats::Marker::traces.clear();
  auto traces = marker_traces.find({s[6], s[8]});
  // Traces set with SetMarkerTraces for this snapshot and marker replace the marker's own.
  out.traces = traces != marker_traces.end() ? traces->second : marker->traces;
  ReplyEnvelope(res, formats::ToJson(out));
}

void FakeServer::State::GenerateLinks(const RecordedRequest& r, httplib::Response& res) {
  Result<formats::GenerateLinksRequest> in =
      formats::FromJsonText<formats::GenerateLinksRequest>(r.body);
  if (!in) return ReplyError(res, 400, in.error().Message());
  // Only the snapshot id is checked; links are built for whatever invariants are given.
  if (snapshots.find(in->snapshot_id) == snapshots.end())
    return ReplyError(res, 404, "no such snapshot");
  formats::GenerateLinksResponse out;
  for (const std::string& inv : in->invariants)
    out.links.push_back({inv, in->public_url + "/link/" + in->snapshot_id + "/" + inv});
  // Unlike most endpoints the reply is bare JSON, not wrapped in an envelope.
  ReplyJson(res, 200, JsonOf(formats::ToJson(out)));
}

void FakeServer::State::BranchFile(const RecordedRequest& r, httplib::Response& res) {
  const std::vector<std::string>& s = r.segments;
  // Segments 3 and 5 hold the project and branch ids; all four keys must equal what AddBranchFile
  // stored.
  auto it = branch_files.find({s[3], s[5], r.Query("build_object_id"), r.Query("file_name")});
  if (it == branch_files.end()) return ReplyError(res, 404, "no such file");
  res.status = 200;
  res.set_content(it->second, "application/octet-stream");
}

void FakeServer::State::SnapshotFile(const RecordedRequest& r, httplib::Response& res) {
  const std::vector<std::string>& s = r.segments;
  // The file path follows "files/" and a literal "$"; it may hold "/".
  std::string rest = s[8];
  // The file path's slashes split it into segments, so they are joined back: files/$src/a.c gives
  // "$src/a.c" and looks up "src/a.c".
  for (size_t i = 9; i < s.size(); ++i) rest += "/" + s[i];
  // Without the "$" the request counts as an unknown endpoint and gets 404.
  if (!rest.starts_with("$")) return ReplyNoEndpoint(res);
  auto it = snapshot_files.find({s[6], rest.substr(1)});
  if (it == snapshot_files.end()) return ReplyError(res, 404, "no such file");
  res.status = 200;
  res.set_content(it->second, "application/octet-stream");
}

void FakeServer::State::Match(const RecordedRequest& r, httplib::Response& res) {
  Result<formats::MatchHTTPRequest> in = formats::FromJsonText<formats::MatchHTTPRequest>(r.body);
  if (!in) return ReplyError(res, 400, in.error().Message());
  // A request without entries is still answered ok and adds nothing.
  if (in->entries)
    match_entries.insert(match_entries.end(), in->entries->begin(), in->entries->end());
  ReplyJson(res, 200, Envelope("ok", std::nullopt));
}

void FakeServer::State::Export(const RecordedRequest& r, httplib::Response& res) {
  Result<formats::Json> body = formats::ParseJson(r.body);
  if (!body || !body->is_object()) return ReplyError(res, 400, "export body is not a JSON object");
  const formats::Json& b = *body;
  // A flag is on only when present and boolean true; the string "true" counts as off.
  auto flag = [&b](const char* key) {
    return b.contains(key) && b[key].is_boolean() && b[key].get<bool>();
  };
  // source must be an array of two strings, project then branch, each found by id or by name.
  const formats::Json source = b.value("source", formats::Json::array());
  if (!source.is_array() || source.size() != 2 || !source[0].is_string() || !source[1].is_string())
    return ReplyError(res, 400, "source must hold a project and a branch");
  const ProjectNode* project = FindProject(source[0].get<std::string>());
  const BranchNode* branch = project ? FindBranch(*project, source[1].get<std::string>()) : nullptr;
  if (branch == nullptr) return ReplyError(res, 404, "no such branch");
  const std::string format = b.value("format", "");
  // operator[] gives empty markup for a branch with none set, so its export is empty rather than
  // an error.
  const std::string& lines = markup[branch->id];
  std::string out;
  if (format == "json") {
    out = lines;
  } else if (format == "proto") {
    std::unique_ptr<ByteReader> in = NewMemoryReader(lines);
    const formats::ReviewLines read = formats::ReadReviewLines(*in);
    if (read.read_error) return ReplyError(res, 500, read.read_error->Message());
    for (size_t i = 0; i < read.Size(); ++i) {
      // Blank lines are skipped, but error line numbers count from 1 over all lines, blanks
      // included.
      if (read.Line(i).empty()) continue;
      proto::Review review;
      if (Result<void> ok =
              formats::ParseReviewLine(read.Line(i), &review, formats::Padding::kPadded);
          !ok)
        return ReplyError(res, 500,
                          "markup line " + std::to_string(i + 1) + ": " + ok.error().Message());
      if (flag("skip_comments")) review.clear_comments();
      if (flag("skip_review")) review.clear_review_data();
      if (Result<void> ok = formats::AppendStreamRecord(review, &out); !ok)
        return ReplyError(res, 500, ok.error().Message());
    }
  } else {
    return ReplyError(res, 400, "unknown format");
  }
  // Compression applies after the format is built; a compressed json export goes out as
  // application/octet-stream.
  if (flag("compressed")) out = Gzip(out);
  res.status = 200;
  res.set_content(std::move(out), format == "json" && !flag("compressed")
                                      ? "application/x-ndjson"
                                      : "application/octet-stream");
}

void FakeServer::State::Import(const RecordedRequest& r, httplib::Response& res) {
  FakeImport imp;
  // The import is recorded even when refused, so a test can see what a failing upload carried.
  imp.query = r.query;
  auto part = std::find_if(r.parts.begin(), r.parts.end(),
                           [](const RecordedPart& p) { return p.name == "file"; });
  if (part == r.parts.end()) {
    imp.error = "no \"file\" part";
  } else {
    imp.file_name = part->file_name;
    std::string data = part->content;
    // A query parameter asks for the part to be gunzipped first; a gunzip error is recorded and
    // leaves nothing to read.
    if (r.Query("compessed") == "true") {
      Result<std::string> plain = Gunzip(data);
      if (!plain) imp.error = plain.error().Message();
      data = plain.value_or("");
    }
    std::unique_ptr<ByteReader> in = NewMemoryReader(data);
    formats::ReviewStreamReader reader(*in);
    // Reads reviews until the stream ends or a record fails; reviews read before a failure stay in
    // the import.
    while (imp.error.empty()) {
      proto::Review review;
      Result<bool> next = reader.Next(&review);
      if (!next) {
        imp.error = next.error().Message();
      } else if (!*next) {
        break;
      } else {
        imp.reviews.push_back(std::move(review));
      }
    }
  }
  const std::string error = imp.error;
  imports.push_back(std::move(imp));
  // A bad upload gets 400 with the read error; only a clean one gets the reply set by
  // SetImportReply.
  if (!error.empty()) return ReplyError(res, 400, error);
  res.status = import_status;
  res.set_content(import_body, import_content_type);
}

// ---------------------------------------------------------------------------

FakeServer::FakeServer(Scheme scheme) : state_(std::make_unique<State>(scheme)) {
  // A client that leaves mid-reply must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // The server is reached through the loopback's httplib instance, whose routes and thread pool
  // are set here, before Start.
  httplib::Server& server = state_->loopback.server();
  // Up to 64 worker threads, so concurrent clients are served at once and MaxInFlight can see them
  // overlap.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Matches any path, so every request of these methods reaches Handle and all routing happens in
  // Dispatch.
  const std::string all = "[\\s\\S]*";
  // The raw State pointer outlives every handler call because the destructor stops the server
  // before state_ is destroyed.
  auto handler = [state = state_.get()](const httplib::Request& req, httplib::Response& res) {
    state->Handle(req, res);
  };
  server.Get(all, handler);
  server.Post(all, handler);
  server.Put(all, handler);
  server.Patch(all, handler);
  server.Delete(all, handler);
  server.Options(all, handler);
}

// Stop runs in the destructor body, before the members go, so no handler thread is left using
// State.
FakeServer::~FakeServer() { Stop(); }

FakeServer& FakeServer::Start() {
  state_->loopback.Start();
  return *this;
}
void FakeServer::Stop() { state_->loopback.Stop(); }
std::string FakeServer::Url() const { return state_->loopback.Url(); }
int FakeServer::Port() const { return state_->loopback.Port(); }
std::string FakeServer::CertificatePem() const { return state_->loopback.CertificatePem(); }

FakeServer& FakeServer::AddUser(std::string login, std::string password) {
  std::lock_guard lock(state_->mu);
  state_->users.emplace_back(std::move(login), std::move(password));
  return *this;
}
FakeServer& FakeServer::AddLdapServer(std::string id, std::string url, bool alive) {
  std::lock_guard lock(state_->mu);
  state_->ldap_servers.push_back({.url = std::move(url),
                                  .server_type = "ldap",
                                  .id = std::move(id),
                                  .description = "",
                                  .alive = alive});
  return *this;
}
FakeServer& FakeServer::AcceptAuth(std::string auth_type, std::string server) {
  std::lock_guard lock(state_->mu);
  state_->accepted_auth.emplace_back(std::move(auth_type), std::move(server));
  return *this;
}
FakeServer& FakeServer::AddToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->tokens.push_back(std::move(token));
  return *this;
}
FakeServer& FakeServer::RevokeToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->revoked.push_back(std::move(token));
  return *this;
}
FakeServer& FakeServer::SetNextToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->next_tokens.push_back(std::move(token));
  return *this;
}
FakeServer& FakeServer::LoginWithoutToken(bool on) {
  std::lock_guard lock(state_->mu);
  state_->login_without_token = on;
  return *this;
}
FakeServer& FakeServer::CheckBearer(bool on) {
  std::lock_guard lock(state_->mu);
  state_->check_bearer = on;
  return *this;
}
bool FakeServer::TokenValid(std::string_view token) const {
  std::lock_guard lock(state_->mu);
  return state_->Valid(token);
}
std::vector<std::string> FakeServer::Tokens() const {
  std::lock_guard lock(state_->mu);
  return state_->tokens;
}

FakeServer& FakeServer::AddProject(std::string id, std::string name) {
  std::lock_guard lock(state_->mu);
  state_->projects.push_back({std::move(id), std::move(name), {}});
  return *this;
}
// A branch id already used elsewhere replaces that node in the shared map while the older project
// still lists the id.
FakeServer& FakeServer::AddBranch(std::string_view project_id, std::string id, std::string name) {
  std::lock_guard lock(state_->mu);
  for (ProjectNode& p : state_->projects) {
    if (p.id != project_id) continue;
    p.branches.push_back(id);
    state_->branches[id] = BranchNode{id, std::move(name), {}};
    return *this;
  }
  // An unknown project fails the test and adds nothing.
  ADD_FAILURE() << "AddBranch: no project " << project_id;
  return *this;
}
FakeServer& FakeServer::AddSnapshot(std::string_view branch_id, FakeSnapshot snapshot) {
  std::lock_guard lock(state_->mu);
  auto it = state_->branches.find(std::string(branch_id));
  if (it == state_->branches.end()) {
    ADD_FAILURE() << "AddSnapshot: no branch " << branch_id;
    return *this;
  }
  // Snapshots are listed on their branch in the order they are added.
  it->second.snapshots.push_back(snapshot.id);
  // The id is copied before the snapshot is moved into its node.
  const std::string id = snapshot.id;
  state_->snapshots[id] = SnapshotNode{std::move(snapshot), std::string(branch_id), {}};
  return *this;
}
FakeServer& FakeServer::AddMarker(std::string_view snapshot_id, formats::Marker marker) {
  std::lock_guard lock(state_->mu);
  auto it = state_->snapshots.find(std::string(snapshot_id));
  if (it == state_->snapshots.end()) {
    ADD_FAILURE() << "AddMarker: no snapshot " << snapshot_id;
    return *this;
  }
  it->second.markers.push_back(std::move(marker));
  return *this;
}

// Stored apart from the markers, so it may be set before the marker is added.
FakeServer& FakeServer::SetMarkerTraces(std::string snapshot_id, std::string marker_id,
                                        std::vector<formats::Trace> traces) {
  std::lock_guard lock(state_->mu);
  state_->marker_traces[{std::move(snapshot_id), std::move(marker_id)}] = std::move(traces);
  return *this;
}

// Stored as given; Export parses it only when asked for the proto format.
FakeServer& FakeServer::SetMarkup(std::string_view branch_id, std::string lines) {
  std::lock_guard lock(state_->mu);
  state_->markup[std::string(branch_id)] = std::move(lines);
  return *this;
}

FakeServer& FakeServer::SetImportReply(int status, std::string body, std::string content_type) {
  std::lock_guard lock(state_->mu);
  state_->import_status = status;
  state_->import_body = std::move(body);
  state_->import_content_type = std::move(content_type);
  return *this;
}
std::vector<FakeImport> FakeServer::Imports() const {
  std::lock_guard lock(state_->mu);
  return state_->imports;
}

FakeServer& FakeServer::AddBranchFile(std::string project_id, std::string branch_id,
                                      std::string build_object_id, std::string file_name,
                                      std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->branch_files[{std::move(project_id), std::move(branch_id), std::move(build_object_id),
                        std::move(file_name)}] = std::move(bytes);
  return *this;
}
FakeServer& FakeServer::AddSnapshotFile(std::string snapshot_id, std::string path,
                                        std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->snapshot_files[{std::move(snapshot_id), std::move(path)}] = std::move(bytes);
  return *this;
}

std::vector<formats::MatchHTTPEntry> FakeServer::MatchEntries() const {
  std::lock_guard lock(state_->mu);
  return state_->match_entries;
}

FakeServer& FakeServer::Inject(std::string method, std::string path_regex, Fault fault) {
  // A bad pattern fails the test, but the fault is still added.
  auto re = std::make_unique<RE2>(path_regex);
  if (!re->ok()) ADD_FAILURE() << "Inject: bad pattern " << path_regex << ": " << re->error();
  std::lock_guard lock(state_->mu);
  state_->faults.push_back({std::move(method), std::move(re), std::move(fault)});
  return *this;
}

std::vector<RecordedRequest> FakeServer::Requests() const { return state_->loopback.Requests(); }
// Exact method and path, not a pattern.
std::vector<RecordedRequest> FakeServer::Only(std::string_view method,
                                              std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : Requests())
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}
bool FakeServer::None() const { return Requests().empty(); }
// One line per request, in recorded order.
std::vector<std::string> FakeServer::Order() const {
  std::vector<std::string> out;
  for (const RecordedRequest& r : Requests()) out.push_back(r.Line());
  return out;
}
void FakeServer::ClearRequests() { state_->loopback.ClearRequests(); }
int FakeServer::MaxInFlight() const { return state_->max_in_flight.load(); }
// Restarts the high-water mark from the requests in flight now, so a test measures only what
// follows.
void FakeServer::ResetMaxInFlight() { state_->max_in_flight.store(state_->in_flight.load()); }

std::vector<std::string> FakeServer::Secrets() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [login, password] : state_->users) {
    out.push_back(password);
    out.push_back(BasicAuthorization(login, password).substr(6));
  }
  out.insert(out.end(), state_->tokens.begin(), state_->tokens.end());
  return out;
}

// ---------------------------------------------------------------------------

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  // User u and password p give "Basic " followed by the base64 of "u:p".
  return "Basic " + Base64(std::string(user) + ":" + std::string(password));
}

std::string Gzip(std::string_view data) {
  std::string out;
  std::unique_ptr<ByteWriter> w = NewGzipWriter(NewStringWriter(&out));
  // A failed write fails the test and whatever was written is still returned.
  if (!w->Write(data) || !w->Close()) ADD_FAILURE() << "gzip failed";
  return out;
}

Result<std::string> Gunzip(std::string_view data) {
  std::unique_ptr<ByteReader> r = NewGzipReader(NewMemoryReader(data));
  // ReadAll fails on data that is not gzip or is cut short.
  return ReadAll(*r);
}

std::string HexBytes(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out.push_back(' ');
    // Bytes 0x1f 0x8b give "1f 8b".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

::testing::AssertionResult JsonEqualInOrder(std::string_view actual, std::string_view expected) {
  OrderedJson a, e;
  try {
    a = OrderedJson::parse(actual);
  } catch (const std::exception& ex) {
    return ::testing::AssertionFailure() << "not JSON (" << ex.what() << "): " << actual;
  }
  try {
    e = OrderedJson::parse(expected);
  } catch (const std::exception& ex) {
    return ::testing::AssertionFailure() << "expected text is not JSON (" << ex.what() << ")";
  }
  // ordered_json keeps the keys in document order and compares them in it.
  if (a.dump() == e.dump()) return ::testing::AssertionSuccess();
  // Because dump keeps document order, {"a":1,"b":2} and {"b":2,"a":1} differ, while whitespace in
  // either text does not matter.
  return ::testing::AssertionFailure()
         << "\n  actual:   " << a.dump() << "\n  expected: " << e.dump();
}

std::vector<std::string> FindSecrets(std::span<const NamedText> texts,
                                     std::span<const std::string> secrets) {
  std::vector<std::string> found;
  for (const NamedText& t : texts) {
    for (const std::string& secret : secrets) {
      // The empty secret is skipped since find would report it at every offset.
      if (secret.empty()) continue;
      // Every occurrence is reported, overlapping ones included, since the search resumes one byte
      // past each hit.
      for (size_t at = t.text.find(secret); at != std::string_view::npos;
           at = t.text.find(secret, at + 1)) {
        // Up to 40 bytes of context on each side: a hit at 100 quotes from 60 to 40 bytes past the
        // secret's end, cut at the text's end by substr.
        const size_t from = at < 40 ? 0 : at - 40;
        found.push_back(t.name + " holds " + secret + " at " + std::to_string(at) + ": ..." +
                        std::string(t.text.substr(from, at - from + secret.size() + 40)) + "...");
      }
    }
  }
  return found;
}

::testing::AssertionResult NoSecrets(std::span<const NamedText> texts,
                                     std::span<const std::string> secrets) {
  const std::vector<std::string> found = FindSecrets(texts, secrets);
  if (found.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult r = ::testing::AssertionFailure();
  // One line per hit, so the failure message lists them all at once.
  for (const std::string& f : found) r << "\n  " << f;
  return r;
}

}  // namespace rv::test_support
