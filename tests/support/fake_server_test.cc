// The fake history server, driven through the project's own HTTP client.
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/io.h"
#include "config/tls_client.h"
#include "formats/rest/envelope.h"
#include "formats/rest/projects.h"
#include "formats/review_stream.h"
#include "net/http.h"

namespace rv::test_support {
namespace {

// Describes one request; a default Call is a GET with no token, body, headers, query or form
// parts, so each test sets only the fields that matter to it with designated initializers.
struct Call {
  std::string method = "GET";
  std::string path;  // escaped as it goes on the wire
  std::string token;
  // Only a set value gives the request a JSON body; GETs and multipart uploads leave it empty.
  std::optional<std::string> json;
  std::vector<net::Header> headers;
  net::Query query;
  std::vector<net::FormPart> parts;
};

// Builds a net::Request by joining the server's Url with the already escaped path, then sends it
// through a fresh HttpClient on the background context. A failed Result means the request got no
// HTTP reply at all; error statuses such as 401 or 404 come back as a successful Result holding
// that status code. Options carry client settings such as the TLS trust used by the TLS test.
Result<net::Response> Send(const FakeServer& server, const Call& c,
                           net::ClientOptions options = {}) {
  net::Request req;
  req.method = c.method;
  req.url = server.Url() + c.path;
  req.bearer_token = c.token;
  req.headers = c.headers;
  req.query = c.query;
  req.parts = c.parts;
  if (c.json) req.SetJson(*c.json);
  return net::HttpClient(std::move(options)).Send(Context::Background(), req);
}

// The smallest review that still frames as a record: only the invariant and the id are set.
proto::Review MakeReview(const std::string& invariant, uint64_t id) {
  proto::Review r;
  r.set_invariant(invariant);
  r.set_id(id);
  return r;
}

// Reads records until the reader reports a clean end or an error. An error fails the current test
// through EXPECT_TRUE and stops the loop, so the caller gets the records read up to then and its
// size check fails too.
std::vector<proto::Review> ReadStream(std::string_view bytes) {
  std::unique_ptr<ByteReader> in = NewMemoryReader(bytes);
  formats::ReviewStreamReader reader(*in);
  std::vector<proto::Review> out;
  proto::Review r;
  while (true) {
    Result<bool> next = reader.Next(&r);
    EXPECT_TRUE(next) << next.error().Message();
    // Leaves the loop on an error (!next) or on a clean end (!*next); otherwise r holds the next
    // review and a copy of it is kept.
    if (!next || !*next) break;
    out.push_back(r);
  }
  return out;
}

// Pins the record framing, then fetches one fixture in the JSON form, the compressed stream form
// and the stream form with review data and comments skipped.
TEST(FakeServerMarkupTest, FramingGoldenAndExportForms) {
  std::string record;
  ASSERT_TRUE(formats::AppendStreamRecord(MakeReview("a", 5), &record));
  // The golden pins the framing byte for byte; the compressed export is compared with the same
  // nine bytes below, so the server's framing and the client's framing must agree.
  EXPECT_EQ(HexBytes(record), "05 00 00 00 0a 01 61 28 05");

  FakeServer server;
  server.AddProject("p1", "Proj").AddBranch("p1", "b1", "master").AddToken("t");
  // CRLF, an empty line and no final line feed: the JSON export keeps them.
  const std::string fixture =
      "{\"invariant\":\"a\",\"id\":\"5\"}\r\n\n"
      "{\"invariant\":\"b\",\"id\":\"6\",\"reviewData\":{\"status\":\"Confirmed\"},"
      "\"comments\":[{\"text\":\"hi\"}]}";
  // The markup is keyed by branch id, while the export body below names the source by project and
  // branch name ("Proj", "master").
  server.SetMarkup("b1", fixture).Start();
  // Builds the export request; skip sets both skip_comments and skip_review, and format and
  // compressed choose the reply's form.
  auto export_body = [](std::string format, bool compressed, bool skip) {
    return R"({"source":["Proj","master"],"source_id":"","skip_comments":)" +
           std::string(skip ? "true" : "false") + R"(,"skip_review":)" + (skip ? "true" : "false") +
           R"(,"format":")" + format + R"(","compressed":)" + (compressed ? "true" : "false") +
           R"(,"export_all":true,"review_list":false,"include_artifacts":false})";
  };
  // A single Call is reused for every export; only its JSON body changes between requests.
  Call c{.method = "POST", .path = "/api/public/markup/export", .token = "t"};

  c.json = export_body("json", false, false);
  Result<net::Response> r = Send(server, c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
  // The JSON form returns the fixture unchanged, CRLF, empty line and missing final line feed
  // included.
  EXPECT_EQ(r->body, fixture);

  c.json = export_body("proto", true, false);
  r = Send(server, c);
  ASSERT_TRUE(r && r->status_code == 200);
  // The compressed reply must be gunzipped before the stream can be read.
  Result<std::string> plain = Gunzip(r->body);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(HexBytes(plain->substr(0, 9)), "05 00 00 00 0a 01 61 28 05");
  std::vector<proto::Review> reviews = ReadStream(*plain);
  // Three fixture lines give two reviews: the empty line yields no record.
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[1].review_data().status(), "Confirmed");
  EXPECT_EQ(reviews[1].comments_size(), 1);

  // Skipping drops review data and comments but keeps the id, which arrives as the number 6
  // although the fixture gives it as the JSON string "6".
  c.json = export_body("proto", false, true);
  r = Send(server, c);
  ASSERT_TRUE(r && r->status_code == 200);
  reviews = ReadStream(r->body);
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_FALSE(reviews[1].has_review_data());
  EXPECT_EQ(reviews[1].comments_size(), 0);
  EXPECT_EQ(reviews[1].id(), 6u);

  // A line that is not a review: the JSON form still passes it on, the
  // stream form cannot be made.
  server.SetMarkup("b1", "{\"invariant\":\"a\"}\nnot json\n");
  // SetMarkup is called while the server runs; the next export already sees the new lines.
  c.json = export_body("json", false, false);
  r = Send(server, c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"invariant\":\"a\"}\nnot json\n");
  c.json = export_body("proto", true, false);
  r = Send(server, c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 500);
  EXPECT_NE(r->body.find("markup line 2"), std::string::npos) << r->body;
}

// Logs in through the public login with matching and mismatching credentials, then checks that the
// issued tokens pass bearer checking until logout or RevokeToken.
TEST(FakeServerAccountsTest, LoginIssuesTokensThatBearerCheckingAccepts) {
  FakeServer server;
  // SetNextToken makes the first successful login return "first-token"; AcceptAuth adds the
  // ("ldap", "ldap-a") pair next to the ("trovir", "") pair accepted from the start.
  server.AddUser("ann", "pw-1").AcceptAuth("ldap", "ldap-a").SetNextToken("first-token").Start();

  struct Case {
    const char* name;
    std::string basic;
    std::string body;
    int status;
  } cases[] = {
      {"trovir", BasicAuthorization("ann", "pw-1"),
       R"({"auth_type":"trovir","permission":0,"server":"","login":"ann","password":"pw-1"})", 200},
      {"wrong password", BasicAuthorization("ann", "pw-2"),
       R"({"auth_type":"trovir","permission":0,"server":"","login":"ann","password":"pw-2"})", 401},
      {"basic differs from body", BasicAuthorization("ann", "other"),
       R"({"auth_type":"trovir","permission":0,"server":"","login":"ann","password":"pw-1"})", 401},
      {"no basic", "",
       R"({"auth_type":"trovir","permission":0,"server":"","login":"ann","password":"pw-1"})", 401},
      {"accepted ldap", BasicAuthorization("ann", "pw-1"),
       R"({"auth_type":"ldap","permission":0,"server":"ldap-a","login":"ann","password":"pw-1"})",
       200},
      {"other ldap", BasicAuthorization("ann", "pw-1"),
       R"({"auth_type":"ldap","permission":0,"server":"ldap-b","login":"ann","password":"pw-1"})",
       401},
      {"not json", BasicAuthorization("ann", "pw-1"), "{", 400},
  };
  // Collects the token of each 200 reply in case order: "trovir" first, then "accepted ldap".
  std::vector<std::string> tokens;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Call c{.method = "POST", .path = "/api/public/login", .json = k.body};
    // An empty basic value sends no Authorization header at all, which is the "no basic" case.
    if (!k.basic.empty()) c.headers = {{"Authorization", k.basic}};
    Result<net::Response> r = Send(server, c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, k.status) << r->body;
    if (k.status == 200) {
      Result<formats::Json> j = formats::ParseJson(r->body);
      ASSERT_TRUE(j && j->contains("token")) << r->body;
      tokens.push_back((*j)["token"].get<std::string>());
    }
  }
  // Exactly two logins succeed; the first uses the preset token, and the second gets a generated
  // token, which must differ from it.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], "first-token");
  EXPECT_NE(tokens[1], tokens[0]);
  // This server had no AddToken call, so Tokens() holds exactly what the two logins returned, in
  // the same order.
  EXPECT_EQ(server.Tokens(), tokens);

  // GETs fullprojects as a probe of bearer checking; -1 stands for a transport failure and cannot
  // be confused with an HTTP status.
  auto status = [&server](const std::string& token) {
    Result<net::Response> r = Send(server, {.path = "/api/fullprojects", .token = token});
    return r ? r->status_code : -1;
  };
  EXPECT_EQ(status(tokens[0]), 200);
  EXPECT_EQ(status(""), 401);
  EXPECT_EQ(status("made-up"), 401);
  // The logout revokes the very token it carries as its bearer.
  Result<net::Response> out =
      Send(server, {.method = "POST", .path = "/api/logout", .token = tokens[0]});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status_code, 200);
  EXPECT_EQ(status(tokens[0]), 401) << "logout revokes the token";
  EXPECT_EQ(status(tokens[1]), 200);
  // RevokeToken from the test side has the same effect as a logout sent by a client.
  server.RevokeToken(tokens[1]);
  EXPECT_EQ(status(tokens[1]), 401);

  // The secrets in play cover passwords, the Basic values and the tokens.
  const std::vector<std::string> secrets = server.Secrets();
  // substr(6) strips the "Basic " prefix, so the check is that the base64 credential itself is
  // among the secrets.
  for (const std::string& s :
       {std::string("pw-1"), BasicAuthorization("ann", "pw-1").substr(6), tokens[0], tokens[1]})
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;

  // The login still answers 200, so the check is that the body holds no "token" text at all.
  server.LoginWithoutToken();
  Call c{.method = "POST", .path = "/api/public/login"};
  c.headers = {{"Authorization", BasicAuthorization("ann", "pw-1")}};
  c.json = R"({"auth_type":"trovir","permission":0,"server":"","login":"ann","password":"pw-1"})";
  Result<net::Response> r = Send(server, c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->body.find("token"), std::string::npos) << r->body;

  // With bearer checking off, even a request with no token reaches the endpoint.
  server.CheckBearer(false);
  EXPECT_EQ(status(""), 200);
}

// Applies each kind of fault to one request, then checks delay, whole-path matching and the times
// count on a second server.
TEST(FakeServerFaultTest, EachKindOfFault) {
  FakeServer server;
  server.AddProject("p1", "Proj").AddBranch("p1", "b1", "master").AddToken("t");
  server.SetMarkup("b1", "{\"invariant\":\"a\",\"id\":\"5\"}\n").Start();
  // Names the source by ids and asks for compressed proto, so the unfaulted reply would be gzip;
  // the two gzip faults corrupt that reply.
  const std::string export_json =
      R"({"source":["p1","b1"],"skip_comments":false,"skip_review":false,"format":"proto","compressed":true})";

  struct Case {
    const char* name;
    Fault fault;
    Call call;
    // Runs per-case assertions on Send's result; the first check captures the server by reference
    // to inspect token state afterwards.
    std::function<void(const Result<net::Response>&)> check;
  } cases[] = {
      {"status and body replace the endpoint",
       {.status = 503, .body = "down"},
       {.method = "POST", .path = "/api/logout", .token = "t"},
       [&](const Result<net::Response>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status_code, 503);
         EXPECT_EQ(r->body, "down");
         // A fault with a status replaces the endpoint, so the logout never revoked "t" and the
         // later cases can still use it.
         EXPECT_TRUE(server.TokenValid("t")) << "the logout did not run";
       }},
      {"content type",
       {.content_type = "text/plain"},
       {.path = "/api/fullprojects", .token = "t"},
       [](const Result<net::Response>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status_code, 200);
         EXPECT_EQ(r->ContentType(), "text/plain");
         // A content_type alone changes only the header; the body is still the endpoint's JSON.
         EXPECT_TRUE(formats::ParseJson(r->body)) << "the body stays the endpoint's";
       }},
      {"invalid json",
       {.body_fault = Fault::Body::kInvalidJson},
       {.path = "/api/fullprojects", .token = "t"},
       [](const Result<net::Response>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status_code, 200);
         EXPECT_EQ(r->ContentType(), "application/json");
         EXPECT_FALSE(formats::ParseJson(r->body));
       }},
      {"not gzip",
       {.body_fault = Fault::Body::kNotGzip},
       {.method = "POST", .path = "/api/public/markup/export", .token = "t", .json = export_json},
       [](const Result<net::Response>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status_code, 200);
         EXPECT_FALSE(Gunzip(r->body));
       }},
      {"truncated gzip",
       {.body_fault = Fault::Body::kTruncatedGzip},
       {.method = "POST", .path = "/api/public/markup/export", .token = "t", .json = export_json},
       [](const Result<net::Response>& r) {
         ASSERT_TRUE(r);
         // The truncated body keeps the two gzip magic bytes, so it looks like gzip, yet Gunzip
         // still fails on it.
         EXPECT_EQ(HexBytes(r->body.substr(0, 2)), "1f 8b");
         EXPECT_FALSE(Gunzip(r->body));
       }},
      {"closed connection",
       {.close_connection = true},
       {.path = "/api/fullprojects", .token = "t"},
       [](const Result<net::Response>& r) { EXPECT_FALSE(r) << r->status_code; }},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The pattern ".*" matches every path of the method, and faults are tried in the order added.
    // Limiting each fault to one request lets each case's fault be spent by that case and not
    // shadow the faults of later cases.
    k.fault.times = 1;
    server.Inject(k.call.method, ".*", k.fault);
    k.check(Send(server, k.call));
  }

  // Limited faults: a delay for the first request only, then normal replies.
  FakeServer slow;
  // A second server, whose only fault delays the first GET matching "/api/full.*".
  slow.AddToken("t").Inject("GET", "/api/full.*",
                            {.delay = std::chrono::milliseconds(300), .times = 1});
  slow.Start();
  auto t0 = std::chrono::steady_clock::now();
  Result<net::Response> r = Send(slow, {.path = "/api/fullprojects", .token = "t"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 200);
  // The reply cannot arrive before the 300 ms delay has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  slow.Inject("GET", "/api/fullprojects", {.status = 500, .times = 1});
  // The pattern matches the whole path only: this one is not affected.
  r = Send(slow, {.path = "/api/fullprojects/x", .token = "t"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 404);
  // The 500 fault was not spent by the request to "/x", so it applies here.
  r = Send(slow, {.path = "/api/fullprojects", .token = "t"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 500);
  // With its single use spent, the fault no longer applies and the endpoint answers normally.
  r = Send(slow, {.path = "/api/fullprojects", .token = "t"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 200);
}

TEST(FakeServerTreeTest, DerivedEndpointsAndRecording) {
  FakeServer server;
  // No request has arrived yet, so None() holds.
  EXPECT_TRUE(server.None());
  Result<Time> when = ParseRFC3339("2024-05-06T07:08:09Z");
  ASSERT_TRUE(when);
  formats::Marker m1;
  m1.id = "m1";
  m1.invariant = "inv-1";
  m1.file = "src/a.c";
  m1.line = 12;
  m1.warn_class = "NULL.DEREF";
  formats::Trace trace;
  trace.role = "main";
  formats::TraceEntry entry;
  entry.file = "src/a.c";
  entry.line = 10;
  trace.locations.push_back(entry);
  m1.traces.push_back(trace);
  formats::Marker m2;
  m2.id = "m2";
  m2.invariant = "inv-2";
  // The project id holds a slash, so client paths must escape it as %2F; the server decodes each
  // segment on its own, which keeps "p/1" as a single id.
  server.AddProject("p/1", "Proj").AddBranch("p/1", "b1", "master").AddToken("t");
  // s1 has a build object and a time, and s2 has neither; below, s2's build_object decodes as
  // nullopt.
  server.AddSnapshot("b1", {.id = "s1", .name = "first", .build_object = "bo-1", .time = *when});
  server.AddSnapshot("b1", {.id = "s2", .name = "second"});
  server.AddMarker("s1", m1).AddMarker("s1", m2);
  // The file name holds a slash and a space; on the wire its query value becomes "dir%2Fx+y.c", as
  // the recorded target shows.
  server.AddBranchFile("p/1", "b1", "bo-1", "dir/x y.c", "int x;\n");
  server.AddSnapshotFile("s1", "src/a b.c", "int a;\n");
  // Replaces the default {"status":"ok"} reply for uploads that decode.
  server.SetImportReply(200, R"({"imported":2})").Start();

  // Full projects: the tree with containers both ways.
  Result<net::Response> r = Send(server, {.path = "/api/fullprojects", .token = "t"});
  ASSERT_TRUE(r && r->status_code == 200);
  Result<formats::FullProjects> fp = formats::DecodeEnvelope<formats::FullProjects>(r->body);
  ASSERT_TRUE(fp) << fp.error().Message();
  EXPECT_EQ(fp->projects.at("p/1")->name, "Proj");
  EXPECT_EQ(fp->branches.at("b1")->name, "master");
  EXPECT_EQ(fp->snapshots.at("s1"),
            (formats::SnapshotDescriptor{"s1", "first", std::string("bo-1"), *when}));
  EXPECT_EQ(fp->snapshots.at("s2").build_object, std::nullopt);
  // container maps each child id to its parent: the branch to its project, and each snapshot to
  // its branch.
  EXPECT_EQ(fp->container,
            (std::map<std::string, std::string>{{"b1", "p/1"}, {"s1", "b1"}, {"s2", "b1"}}));

  // Markers, with the project id escaped as one segment.
  r = Send(server, {.path = "/api/projects/p%2F1/branch/b1/snapshots/s1/markers", .token = "t"});
  ASSERT_TRUE(r && r->status_code == 200) << (r ? r->body : "");
  Result<std::vector<formats::Marker>> markers =
      formats::DecodeEnvelope<std::vector<formats::Marker>>(r->body);
  ASSERT_TRUE(markers);
  EXPECT_EQ(*markers, (std::vector<formats::Marker>{m1, m2}));
  // A valid token but an unknown snapshot id gives 404.
  r = Send(server, {.path = "/api/projects/p%2F1/branch/b1/snapshots/nope/markers", .token = "t"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 404);

  // Links: one per invariant asked for.
  r = Send(server,
           {.method = "POST",
            .path = "/api/generatelink",
            .token = "t",
            .json = R"({"invariants":["inv-1","inv-2"],"project_id":"p/1","branch_id":"b1",)"
                    R"("snapshot_id":"s1","url":"http://srv"})"});
  ASSERT_TRUE(r && r->status_code == 200);
  // JsonEqualInOrder also compares key order; each link is the given url, "/link/", the snapshot
  // id and the invariant.
  EXPECT_TRUE(JsonEqualInOrder(
      r->body,
      R"({"links":[["inv-1","http://srv/link/s1/inv-1"],["inv-2","http://srv/link/s1/inv-2"]]})"));

  // Files of both kinds.
  r = Send(server, {.path = "/api/public/projects/p%2F1/branch/b1/file",
                    .token = "t",
                    .query = {{"build_object_id", {"bo-1"}}, {"file_name", {"dir/x y.c"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->body, "int x;\n");
  // The path after "$" goes out escaped (%20) and is decoded before the lookup of "src/a b.c".
  r = Send(server,
           {.path = "/api/projects/p%2F1/branch/b1/snapshots/s1/files/$src/a%20b.c", .token = "t"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->body, "int a;\n");

  // An import: the stream decoded, the query kept, the configured reply.
  std::string stream;
  ASSERT_TRUE(formats::AppendStreamRecord(MakeReview("a", 5), &stream));
  ASSERT_TRUE(formats::AppendStreamRecord(MakeReview("b", 6), &stream));
  // "a b&c" exercises query escaping; the recorded import query holds the decoded value.
  r = Send(server, {.method = "POST",
                    .path = "/api/public/markup/import",
                    .token = "t",
                    .query = {{"project", {"Proj"}}, {"description", {"a b&c"}}},
                    .parts = {{.name = "file", .file_name = "tmp.markup", .content = stream}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->body, R"({"imported":2})");
  std::vector<FakeImport> imports = server.Imports();
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].error, "");
  EXPECT_EQ(imports[0].file_name, "tmp.markup");
  ASSERT_EQ(imports[0].reviews.size(), 2u);
  EXPECT_EQ(imports[0].reviews[1].invariant(), "b");
  // A multimap orders by key, so "description" comes before "project" whatever order they were
  // sent in.
  EXPECT_EQ(imports[0].query, (std::multimap<std::string, std::string>{{"description", "a b&c"},
                                                                       {"project", "Proj"}}));

  // Matching: the entries are kept.
  r = Send(server,
           {.method = "POST",
            .path = "/api/matching/match",
            .token = "t",
            .json = R"({"entries":[{"branch_id":"b1","marker_id1":"m1","marker_id2":"m2"}]})"});
  ASSERT_TRUE(r && r->status_code == 200);
  EXPECT_EQ(server.MatchEntries(), (std::vector<formats::MatchHTTPEntry>{{"b1", "m1", "m2"}}));

  // The record of each request, in order.
  EXPECT_FALSE(server.None());
  const std::vector<std::string> order = server.Order();
  // Eight requests: fullprojects, two marker lists, generatelink, two files, the import and the
  // match.
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ(order[0], "GET /api/fullprojects");
  // Order() uses the decoded path, so "p%2F1" appears as "p/1".
  EXPECT_EQ(order[1], "GET /api/projects/p/1/branch/b1/snapshots/s1/markers");
  EXPECT_EQ(order[7], "POST /api/matching/match");
  std::vector<RecordedRequest> files =
      server.Only("GET", "/api/public/projects/p/1/branch/b1/file");
  ASSERT_EQ(files.size(), 1u);
  // target keeps the request line as sent, still escaped and with its query.
  EXPECT_EQ(files[0].target,
            "/api/public/projects/p%2F1/branch/b1/file?build_object_id=bo-1&file_name=dir%2Fx+y.c");
  // segments hold the decoded parts with no empty first element, so index 3 is the project id.
  EXPECT_EQ(files[0].segments[3], "p/1");
  EXPECT_EQ(files[0].raw_query, "build_object_id=bo-1&file_name=dir%2Fx+y.c");
  EXPECT_EQ(files[0].Query("file_name"), "dir/x y.c");
  // Header() ignores case, and the headers map holds lowercase keys; the bearer token travels as
  // "Bearer t".
  EXPECT_EQ(files[0].Header("AUTHORIZATION"), "Bearer t");
  EXPECT_TRUE(files[0].headers.count("authorization"));
  std::vector<RecordedRequest> uploads = server.Only("POST", "/api/public/markup/import");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].parts.size(), 1u);
  // The recorded part holds the uploaded stream byte for byte.
  EXPECT_EQ(uploads[0].parts[0].content, stream);
}

TEST(FakeServerMarkupTest, ImportThatDoesNotDecodeIsRefused) {
  std::string one;
  ASSERT_TRUE(formats::AppendStreamRecord(MakeReview("a", 5), &one));
  struct Case {
    const char* name;
    std::string stream;
    const char* error;  // the stream reader's
    size_t reviews;     // decoded before it
  };
  // The first two streams begin with one good record, so one review decodes before the error; the
  // third fails on its first record.
  const Case cases[] = {
      {"cut inside a record",
       one + std::string("\x05\x00\x00\x00"
                         "ab",
                         6),
       "unexpected EOF", 1},
      {"a length and nothing after it", one + std::string("\x05\x00\x00\x00", 4), "EOF", 1},
      {"malformed wire data", std::string("\x02\x00\x00\x00\xff\xff", 6),
       "invalid wire-format data", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so Imports() holds only this case's upload.
    FakeServer server;
    server.AddToken("t").Start();
    Result<net::Response> r =
        Send(server, {.method = "POST",
                      .path = "/api/public/markup/import",
                      .token = "t",
                      .parts = {{.name = "file", .file_name = "x.markup", .content = c.stream}}});
    ASSERT_TRUE(r) << r.error().Message();
    // An upload that does not decode gets 400 with the reader's error instead of the import reply;
    // the error and the reviews decoded before it are recorded too.
    EXPECT_EQ(r->status_code, 400);
    EXPECT_NE(r->body.find(c.error), std::string::npos) << r->body;
    std::vector<FakeImport> imports = server.Imports();
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].error, c.error);
    EXPECT_EQ(imports[0].reviews.size(), c.reviews);
  }
}

TEST(FakeServerTlsTest, SelfSignedCertificateIsTrustedOnlyWhenGiven) {
  FakeServer server(FakeServer::Scheme::kHttps);
  server.AddToken("t").Start();
  ASSERT_TRUE(server.Url().starts_with("https://127.0.0.1:"));
  Result<net::Response> r = Send(server, {.path = "/api/fullprojects", .token = "t"});
  // The handshake fails before any request is read, so nothing is recorded.
  EXPECT_FALSE(r) << "the system's authorities do not know the fake";
  EXPECT_TRUE(server.None());

  const std::string pem = server.CertificatePem();
  ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----"));
  net::ClientOptions trusting;
  // Trusts only the server's own PEM, which is enough for the handshake to succeed.
  trusting.tls = config::NewTLSClientConfig(std::span<const std::string>(&pem, 1));
  r = Send(server, {.path = "/api/fullprojects", .token = "t"}, trusting);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
}

TEST(FakeServerHelpersTest, JsonOrderAndSecretScan) {
  // Whitespace does not matter, but key order and value types do, and text that does not parse
  // never compares equal.
  EXPECT_TRUE(JsonEqualInOrder(R"({"a": 1, "b": [1, {"c": 2}]})", R"({"a":1,"b":[1,{"c":2}]})"));
  EXPECT_FALSE(JsonEqualInOrder(R"({"b":1,"a":1})", R"({"a":1,"b":1})"));
  EXPECT_FALSE(JsonEqualInOrder(R"({"a":1})", R"({"a":"1"})"));
  EXPECT_FALSE(JsonEqualInOrder("{", "{}"));

  // The first "pw-9" starts at offset 18: "x", tab, "info", tab, "login " and "with " take
  // 1+1+4+1+6+5 bytes.
  const std::string log = "x\tinfo\tlogin with pw-9 and pw-9";
  const NamedText texts[] = {{"stdout", "clean"}, {"log", log}};
  const std::vector<std::string> secrets = {"pw-9", "", "tok"};
  const std::vector<std::string> found = FindSecrets(texts, secrets);
  // Both occurrences in the log are reported, "clean" holds none, the empty secret is skipped and
  // "tok" does not occur.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].starts_with("log holds pw-9 at 18")) << found[0];
  EXPECT_FALSE(NoSecrets(texts, secrets));
  // Passes because the empty secret is skipped instead of matching at every offset.
  EXPECT_TRUE(NoSecrets(texts, std::vector<std::string>{"tok", ""}));
}

}  // namespace
}  // namespace rv::test_support
