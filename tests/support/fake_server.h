// A fake history server for tests: the loopback server core
// (support/loopback_server.h) with one route for every path, which plays the
// history server.
//
// Each test builds the server's state with the setters below (accounts,
// project tree, markup, files, faults), starts it, runs the client and then
// reads what the server saw. Every setter and reader is safe to call while
// the server runs; handlers run on the server's own threads.
//
// Endpoints (ids in paths are percent-decoded segment by segment, so "%2F"
// stays inside one id):
//   POST /api/public/login       Basic credentials and a JSON LoginData body;
//                                issues a token ({"token":...})
//   POST /api/login?auth_type&server
//                                the `ai` group's login: Basic credentials of
//                                a user issue a token, a valid bearer token is
//                                answered with itself ({"token":...}); the
//                                (auth_type or "trovir", server) pair must be
//                                accepted
//   POST /api/logout             revokes the bearer token
//   GET  /api/auth_settings      the LDAP servers (needs no token)
//   GET  /api/fullprojects       envelope of FullProjects, from the tree
//   GET  /api/projects           envelope of an object: project id -> Project
//                                with its branches
//   GET  /api/projects/{p}/branch/{b}/snapshots
//                                envelope of the branch's SnapshotListInfo list
//   GET  /api/projects/{p}/branch/{b}/snapshots/{s}/markers
//                                envelope of the snapshot's markers
//   GET  /api/projects/{p}/branch/{b}/snapshots/{s}/markers/{id}/trace
//                                envelope of the marker as a MarkerWithTrace:
//                                the traces set by SetMarkerTraces, else the
//                                marker's own
//   POST /api/generatelink       {"links":[[inv, url/link/snapshot/inv],...]}
//   POST /api/public/markup/export
//                                the branch's markup: "json" gives the fixture
//                                bytes, "proto" the length-prefixed stream;
//                                gzip-compressed on request
//   POST /api/public/markup/import
//                                records the uploaded stream and the query
//   GET  /api/public/projects/{p}/branch/{b}/file?build_object_id&file_name
//   GET  /api/projects/{p}/branch/{b}/snapshots/{s}/files/$<path>
//   POST /api/matching/match     records the entries, replies an envelope
// With bearer checking on (the default) every endpoint except the two logins and
// the auth settings answers 401 to a request whose bearer token is missing,
// unknown or revoked. Anything else answers 404.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "formats/rest/markers.h"
#include "formats/rest/match_request.h"
#include "proto/exchange_pub.pb.h"
#include "support/loopback_server.h"

namespace rv::test_support {

// A fault for the requests whose method and decoded path match.
struct Fault {
  enum class Body {
    kAsIs,
    kInvalidJson,    // the body becomes a JSON text cut short
    kNotGzip,        // the body becomes bytes that are not gzip
    kTruncatedGzip,  // the body (gzip-compressed first unless it already is)
                     // loses its end: the header is valid, the stream is not
  };
  // When status or body is set, the endpoint does not run: the reply is this
  // status (200 when only the body is set) with this body (empty when only
  // the status is set), as "application/json" unless content_type says
  // otherwise.
  std::optional<int> status;
  std::optional<std::string> body;
  // Replaces the reply's Content-Type (either way); "" removes it.
  std::optional<std::string> content_type;
  Body body_fault = Body::kAsIs;
  // Waited before anything else; cut short when the server stops.
  std::chrono::milliseconds delay{0};
  // The connection is closed without any reply.
  bool close_connection = false;
  // How many matching requests it applies to; -1: all of them.
  int times = -1;
};

struct FakeSnapshot {
  std::string id;
  std::string name;
  std::optional<std::string> build_object;
  std::optional<Time> time;
};

// One upload to the markup import.
struct FakeImport {
  std::multimap<std::string, std::string> query;  // decoded
  std::string file_name;                          // of the "file" part
  std::vector<proto::Review> reviews;             // decoded from the stream
  std::string error;                              // why decoding failed; "" when it did not
};

class FakeServer {
 public:
  using Scheme = LoopbackServer::Scheme;

  explicit FakeServer(Scheme scheme = Scheme::kHttp);
  ~FakeServer();  // stops the server
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Binds a free port on 127.0.0.1 and serves. Calling it again does nothing.
  FakeServer& Start();
  // Stops serving and ends every delay; the state stays readable.
  void Stop();
  // "http://127.0.0.1:<port>" (or https); valid after Start.
  std::string Url() const;
  int Port() const;
  // The server's self-signed certificate (PEM; for 127.0.0.1 and localhost);
  // empty for plain HTTP.
  std::string CertificatePem() const;

  // --- Accounts.
  FakeServer& AddUser(std::string login, std::string password);
  // An authentication server listed by the auth settings.
  FakeServer& AddLdapServer(std::string id, std::string url, bool alive = true);
  // An (auth_type, server) pair the login accepts; ("trovir", "") is
  // accepted from the start.
  FakeServer& AcceptAuth(std::string auth_type, std::string server);
  // A token that counts as issued (as if a login had returned it).
  FakeServer& AddToken(std::string token);
  FakeServer& RevokeToken(std::string token);
  // The token the next successful login issues (then generated ones again).
  FakeServer& SetNextToken(std::string token);
  // A successful login answers 200 with no "token" key.
  FakeServer& LoginWithoutToken(bool on = true);
  // Bearer checking; on from the start.
  FakeServer& CheckBearer(bool on);
  bool TokenValid(std::string_view token) const;
  // Every token issued or added, revoked ones included, in order.
  std::vector<std::string> Tokens() const;

  // --- Project tree, kept in insertion order.
  FakeServer& AddProject(std::string id, std::string name);
  FakeServer& AddBranch(std::string_view project_id, std::string id, std::string name);
  FakeServer& AddSnapshot(std::string_view branch_id, FakeSnapshot snapshot);
  FakeServer& AddMarker(std::string_view snapshot_id, formats::Marker marker);
  // What the marker's trace request answers in place of the marker's own
  // traces.
  FakeServer& SetMarkerTraces(std::string snapshot_id, std::string marker_id,
                              std::vector<formats::Trace> traces);

  // --- Markup of a branch: review lines kept byte for byte (CRLF, empty
  // lines, bad JSON and a missing final line feed stay as given).
  FakeServer& SetMarkup(std::string_view branch_id, std::string lines);

  // --- Imports: the reply to every upload that decodes (default: 200 with
  // {"status":"ok"}).
  FakeServer& SetImportReply(int status, std::string body,
                             std::string content_type = "application/json");
  std::vector<FakeImport> Imports() const;

  // --- Files.
  FakeServer& AddBranchFile(std::string project_id, std::string branch_id,
                            std::string build_object_id, std::string file_name, std::string bytes);
  FakeServer& AddSnapshotFile(std::string snapshot_id, std::string path, std::string bytes);

  // --- Marker matching: every entry received, in order.
  std::vector<formats::MatchHTTPEntry> MatchEntries() const;

  // --- Faults, tried in the order added; the first that matches applies.
  // path_regex must match the whole decoded path.
  FakeServer& Inject(std::string method, std::string path_regex, Fault fault);

  // --- What the server saw, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Only(std::string_view method, std::string_view path) const;
  bool None() const;
  std::vector<std::string> Order() const;  // "METHOD path" per request
  void ClearRequests();
  // The most requests handled at the same time since the start (or the last
  // reset). The server runs up to 64 handlers at once, so a client that sends
  // more in parallel than it should is seen doing so.
  int MaxInFlight() const;
  void ResetMaxInFlight();

  // The secrets in play: every password, every token and the Basic
  // authorization value of every user.
  std::vector<std::string> Secrets() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// "Basic " and the base64 of "user:password".
std::string BasicAuthorization(std::string_view user, std::string_view password);
std::string Gzip(std::string_view data);
Result<std::string> Gunzip(std::string_view data);
// "05 00 0a": each byte as two hex digits, separated by blanks.
std::string HexBytes(std::string_view data);

// Whether two JSON texts hold the same value with every object's keys in the
// same order.
::testing::AssertionResult JsonEqualInOrder(std::string_view actual, std::string_view expected);

// A named text to scan: stdout, stderr, the log file, ...
struct NamedText {
  std::string name;
  std::string_view text;
};
// Every occurrence of a secret in the texts, as "<name> holds <secret> at
// <offset>: ...context..."; empty secrets are skipped.
std::vector<std::string> FindSecrets(std::span<const NamedText> texts,
                                     std::span<const std::string> secrets);
::testing::AssertionResult NoSecrets(std::span<const NamedText> texts,
                                     std::span<const std::string> secrets);

}  // namespace rv::test_support
