// `ai status` against the fake history server: the group's own login (Basic,
// bearer or no credentials, LDAP server choice, https with and without the
// trusted certificate), the selection and the printed prompts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "formats/rest/markers.h"
#include "support/fake_server.h"

namespace rv::e2e {
namespace {

using test_support::BasicAuthorization;
using test_support::FakeServer;
using test_support::NamedText;
using test_support::NoSecrets;
using test_support::RecordedRequest;

// The prefix of the fatal message printed when login fails; each fatal case checks its own text
// after it.
constexpr std::string_view kFatalAuth = "Failed to authenticate at Trovir server: ";

std::string NumberedFile(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  // The search resumes one byte past each match, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The server's tree: project p1 "Proj", branch b1 "main", snapshots s1 and
// s2 (the last); two markers in s2 in a.c, the second with a trace into b.c.
void Populate(FakeServer& server) {
  // ann's password and token are the credentials the login cases use.
  server.AddUser("ann", "pw-ann-1").AddToken("tok-1");
  server.AddProject("p1", "Proj").AddBranch("p1", "b1", "main");
  server.AddSnapshot("b1", {.id = "s1", .name = "first"});
  server.AddSnapshot("b1", {.id = "s2", .name = "second"});
  formats::Marker m;
  m.id = "m1";
  m.warn_class = "NULL";
  m.file = "a.c";
  m.line = 15;
  m.msg = "null dereference";
  server.AddMarker("s2", m);
  // m is reused: the second marker keeps the file a.c and changes its id, class, line and message.
  m.id = "m2";
  m.warn_class = "LEAK";
  m.line = 30;
  m.msg = "memory leak";
  server.AddMarker("s2", m);
  formats::TraceEntry at;
  at.file = "b.c";
  at.line = 2;
  at.info = "allocated here";
  // Only m2 gets a trace, and it points into b.c, so b.c is fetched only when traces are asked
  // for.
  server.SetMarkerTraces("s2", "m2", {formats::Trace{.role = "alloc", .locations = {at}}});
  server.AddSnapshotFile("s2", "a.c", NumberedFile(40));
  server.AddSnapshotFile("s2", "b.c", NumberedFile(5));
}

class AiStatusTest : public ::testing::Test {
 protected:
  // `reviewer ai <group...> status <status...>`; "{url}" stands for the
  // server's URL.
  RunResult Run(const FakeServer& server, std::vector<std::string> group,
                std::vector<std::string> status) {
    std::vector<std::string> args = {"ai"};
    // Only an element that is exactly "{url}" is replaced. group is a copy, so it can be rewritten
    // in place.
    for (std::string& a : group) args.push_back(a == "{url}" ? server.Url() : a);
    args.push_back("status");
    args.insert(args.end(), status.begin(), status.end());
    // Each run gets a fresh folder from dir_, so runs in a loop do not see each other's files.
    return RunReviewer(args, dir_.Fresh());
  }
  static std::vector<std::string> Selection(std::string marker = "*,*,*") {
    // The project and branch are given by name and resolve to p1 and b1; the marker pattern is
    // class, file and line, with * matching any value.
    return {"--project", "Proj", "--branch", "main", "--marker", std::move(marker)};
  }
  TestDir dir_;
};

TEST_F(AiStatusTest, Login) {
  struct Case {
    const char* name;
    std::vector<std::string> group;  // the group's options; "{url}" is replaced
    std::function<void(FakeServer&)> setup;
    std::string login_auth;   // the login's Authorization header; "" none
    std::string login_query;  // its raw query
    std::string bearer;       // what the fetch requests carry; "": the run ends at the login
    std::string fatal;        // the fatal message after kFatalAuth
    std::string log_has = "";
    std::vector<std::string> hidden = {};  // in no output
  };
  // bearer is checked only as a prefix. In the LDAP cases it is just "Bearer ", because the token
  // those cases end up sending is not set by the case.
  const Case cases[] = {
      {.name = "user and token: Basic only",
       .group = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "--token", "tok-1"},
       .setup = [](FakeServer& s) { s.SetNextToken("issued-2"); },
       .login_auth = BasicAuthorization("ann", "pw-ann-1"),
       .bearer = "Bearer issued-2"},
      {.name = "token only: bearer",
       .group = {"--host", "{url}", "--token", "tok-1"},
       .login_auth = "Bearer tok-1",
       .bearer = "Bearer tok-1"},
      {.name = "a login reply without a token keeps the option's",
       .group = {"--host", "{url}", "--token", "tok-1"},
       .setup = [](FakeServer& s) { s.LoginWithoutToken(); },
       .login_auth = "Bearer tok-1",
       .bearer = "Bearer tok-1"},
      {.name = "no credentials",
       .group = {"--host", "{url}"},
       .fatal = "login failed: 401 Unauthorized",
       .log_has = "Failed to login: 401 Unauthorized {\"status\":\"error\""},
      {.name = "wrong password",
       .group = {"--host", "{url}", "--user", "ann", "--password", "nope"},
       .login_auth = BasicAuthorization("ann", "nope"),
       .fatal = "login failed: 401 Unauthorized"},
      {.name = "ldap: the first of several servers by id, with a warning",
       .group = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "--ldap"},
       .setup =
           [](FakeServer& s) {
             s.AddLdapServer("b", "ldap://b").AddLdapServer("a", "ldap://a");
             s.AddLdapServer("c", "ldap://c").AcceptAuth("ldap", "a");
           },
       .login_auth = BasicAuthorization("ann", "pw-ann-1"),
       .login_query = "auth_type=ldap&server=a",
       .bearer = "Bearer ",
       .log_has = "Multiple LDAP servers, seleting the first server in lexicographical order: "
                  "{ldap://a ldap a  true}"},
      {.name = "ldap: server URLs are logged without their user information",
       .group = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "--ldap"},
       .setup =
           [](FakeServer& s) {
             s.AddLdapServer("b", "ldap://bob:pw-ldap-b@b")
                 .AddLdapServer("a", "ldap://bob:pw-ldap-a@a");
             s.AcceptAuth("ldap", "a");
           },
       .login_auth = BasicAuthorization("ann", "pw-ann-1"),
       .login_query = "auth_type=ldap&server=a",
       .bearer = "Bearer ",
       .log_has = "Multiple LDAP servers, seleting the first server in lexicographical order: "
                  "{ldap://a ldap a  true}",
       .hidden = {"pw-ldap-a", "pw-ldap-b"}},
      {.name = "ldap without servers",
       .group = {"--host", "{url}", "--user", "ann", "--password", "pw-ann-1", "--ldap"},
       .setup = [](FakeServer& s) { s.AcceptAuth("ldap", ""); },
       .login_auth = BasicAuthorization("ann", "pw-ann-1"),
       .login_query = "auth_type=ldap",
       .bearer = "Bearer "},
      {.name = "http never loads certificates",
       .group = {"--host", "{url}", "--token", "tok-1", "--ssl-ca-certs", "/nonexistent/ca.pem"},
       .login_auth = "Bearer tok-1",
       .bearer = "Bearer tok-1"},
      {.name = "host not a URL",
       .group = {"--host", "http://[::1", "--token", "tok-1"},
       .fatal = "invalid URL: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, so the setup and the recorded requests do not carry over
    // between cases.
    FakeServer server;
    Populate(server);
    if (c.setup) c.setup(server);
    server.Start();
    const RunResult r = Run(server, c.group, Selection());
    const std::vector<RecordedRequest> logins = server.Only("POST", "/api/login");
    // A host that is not a URL fails before any request is made; every other case, fatal or not,
    // makes exactly one login.
    if (c.fatal.starts_with("invalid URL")) {
      EXPECT_TRUE(server.None());
    } else {
      ASSERT_EQ(logins.size(), 1u) << r.err;
      EXPECT_EQ(logins[0].Header("Authorization"), c.login_auth);
      EXPECT_EQ(logins[0].raw_query, c.login_query);
      // The login carries its credentials only in the header and the query, never in a body.
      EXPECT_EQ(logins[0].body, "");
    }
    const std::vector<RecordedRequest> settings = server.Only("GET", "/api/auth_settings");
    // The auth settings are fetched exactly when the login has a query, which only the LDAP cases
    // have.
    EXPECT_EQ(settings.size(), c.login_query.empty() ? 0u : 1u);
    if (!c.log_has.empty()) {
      EXPECT_TRUE(Has(r.log, c.log_has)) << r.log;
    }
    const NamedText texts[] = {{"stdout", r.out}, {"stderr", r.err}, {"log", r.log}};
    // All three outputs are searched for the case's hidden strings, such as the passwords in the
    // LDAP server URLs.
    EXPECT_TRUE(NoSecrets(texts, c.hidden));
    if (!c.fatal.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(Has(r.err, std::string(kFatalAuth) + c.fatal)) << r.err;
      EXPECT_FALSE(Has(r.err, "Failed with error")) << "the fatal level ends the run at once";
      // A fatal login prints nothing on stdout and fetches no projects.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(server.Only("GET", "/api/projects").size(), 0u);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    // There are two prompts, one for each marker in s2, because the default selection matches
    // every marker.
    EXPECT_EQ(Count(r.out, "There is a "), 2u) << r.out;
    const std::vector<RecordedRequest> projects = server.Only("GET", "/api/projects");
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_TRUE(projects[0].Header("Authorization").starts_with(c.bearer))
        << projects[0].Header("Authorization");
  }
}

TEST_F(AiStatusTest, HttpsTrustsOnlyTheGivenCertificates) {
  FakeServer server(FakeServer::Scheme::kHttps);
  Populate(server);
  server.Start();
  // The server's certificate is written next to a file that is not a certificate, so the log's
  // count of 1 shows that the pattern loads only the .pem file.
  const std::string pem = dir_.Write("certs/server.pem", server.CertificatePem());
  dir_.Write("certs/notes.txt", "not a certificate");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool ok;
  };
  // Without the certificate, or with a pattern that matches no file, the handshake is refused and
  // the run ends at the login.
  const Case cases[] = {
      {"system authorities only", {}, false},
      {"the certificate file", {"--ssl-ca-certs", pem}, true},
      {"a pattern over the folder", {"--ssl-ca-certs", dir_.str() + "/certs/*.pem"}, true},
      {"a pattern that matches nothing", {"--ssl-ca-certs", dir_.str() + "/certs/*.crt"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one server, so its recorded requests are cleared first.
    server.ClearRequests();
    std::vector<std::string> group = {"--host", "{url}", "--token", "tok-1"};
    group.insert(group.end(), c.extra.begin(), c.extra.end());
    const RunResult r = Run(server, group, Selection());
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Count(r.out, "There is a "), 2u);
      EXPECT_TRUE(Has(r.log, "added 1 ca certs from ")) << r.log;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(Has(r.err, std::string(kFatalAuth) + "failed to authenticate: ")) << r.err;
      EXPECT_TRUE(server.None()) << "no request passes the refused handshake";
    }
  }
}

TEST_F(AiStatusTest, PromptsFollowTheSelection) {
  FakeServer server;
  Populate(server);
  server.Start();
  const std::vector<std::string> group = {"--host", "{url}", "--token", "tok-1"};
  // Counts the fetches of one file of snapshot s2, whose URL path ends in "$" and the file name.
  auto files = [&server](std::string_view path) {
    return server.Only("GET", "/api/projects/p1/branch/b1/snapshots/s2/files/$" + std::string(path))
        .size();
  };

  // Every marker, the last snapshot, the default window of ten lines.
  RunResult r = Run(server, group, Selection());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("There is a `NULL` warning in the file `a.c` at line 15:\n"
                        " ```\n line 15\n ```\n\nIt states `null dereference`.\n\n"
                        "Consider related code snippet:\n```\nline 5\nline 6\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "line 25\n```\n\n\n\nAnalyze provided information")) << r.out;
  EXPECT_TRUE(Has(r.out, "There is a `LEAK` warning in the file `a.c` at line 30:\n"));
  // Each prompt ends with its own line feed and one more.
  EXPECT_TRUE(r.out.ends_with("reason for your verdict.\n\n")) << r.out;
  EXPECT_EQ(Count(r.out, "reason for your verdict.\n\n"), 2u);
  EXPECT_TRUE(Has(r.log, "Fetched info about 2 markers")) << r.log;
  EXPECT_TRUE(Has(r.log, "Resolved context to snapshot s2")) << r.log;
  // Without with-traces the trace is listed without code of its own.
  EXPECT_TRUE(Has(r.out, "# Location 0 \nFile `<no value>` at line <no value>")) << r.out;
  // Two tasks may ask for a.c before either stored it.
  EXPECT_GE(files("a.c"), 1u);
  // b.c, the trace's file, is not fetched without --with-traces.
  EXPECT_EQ(files("b.c"), 0u);

  // with-traces: the trace location's file is fetched and shown.
  server.ClearRequests();
  std::vector<std::string> status = Selection("LEAK,*,*");
  // Only LEAK markers are selected, and code size 1 gives one line on each side. An empty
  // --snapshot still leads to s2's marker and snippet, the same as without the option.
  status.insert(status.end(), {"--with-traces", "--code-size", "1", "--snapshot", ""});
  r = Run(server, group, status);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.out, "There is a "), 1u);
  EXPECT_TRUE(Has(r.out, "```\nline 29\nline 30\nline 31\n```\n")) << r.out;
  EXPECT_TRUE(Has(r.out,
                  "# Location 0 \nFile `b.c` at line 2 (`line 2`)\n"
                  "Static analyzer's annotation for the location is `allocated here`\n"
                  "Code snippet:\n```\nline 1\nline 2\nline 3\n```\n"))
      << r.out;
  // With traces, b.c is fetched exactly once.
  EXPECT_EQ(files("b.c"), 1u);

  // code-size 3 around line 15; snapshot by name.
  server.ClearRequests();
  status = Selection("NULL,*,15");
  status.insert(status.end(), {"--code-size", "3", "--snapshot", "second"});
  r = Run(server, group, status);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "```\nline 12\nline 13\nline 14\nline 15\nline 16\nline 17\nline 18\n```"))
      << r.out;
}

// The reader takes a comment dated in the year 0, which the writer refuses;
// the prompt never prints comments, so it is there all the same.
TEST_F(AiStatusTest, ACommentOfTheYearZeroKeepsThePrompt) {
  FakeServer server;
  Populate(server);
  // The injected reply replaces s2's markers with a single marker whose only comment is dated in
  // the year 0.
  server.Inject("GET", "/api/projects/p1/branch/b1/snapshots/s2/markers",
                {.body = R"({"result":[{"id":"m1","file":"a.c","line":15,"warnClass":"NULL",)"
                         R"("msg":"null dereference",)"
                         R"("comments":[{"createTs":"0000-06-01T00:00:00Z"}]}]})"});
  server.Start();
  const RunResult r = Run(server, {"--host", "{url}", "--token", "tok-1"}, Selection());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("There is a `NULL` warning in the file `a.c` at line 15:\n"
                        " ```\n line 15\n ```\n\nIt states `null dereference`.\n\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("reason for your verdict.\n\n")) << r.out;
  EXPECT_EQ(Count(r.out, "There is a "), 1u) << r.out;
  // No prompt failure is logged for the marker with the year-0 comment.
  EXPECT_FALSE(Has(r.log, "Failed to generate prompt")) << r.log;
}

TEST_F(AiStatusTest, FetchFailuresEndTheRunWithTheirError) {
  FakeServer server;
  Populate(server);
  server.Start();
  const std::vector<std::string> group = {"--host", "{url}", "--token", "tok-1"};
  struct Case {
    const char* name;
    std::vector<std::string> status;
    std::string message;
  };
  // The project is matched with its case, so "proj" resolves to nothing. Without a branch, the
  // project still resolves to p1 and the message ends with an empty branch name. A pattern with
  // two parts is refused before any marker is fetched.
  const Case cases[] = {
      {"mis-cased project",
       {"--project", "proj", "--branch", "main", "--marker", "*,*,*"},
       "failed to resolve project proj and bracnh main"},
      {"no branch given",
       {"--project", "Proj", "--marker", "*,*,*"},
       "failed to resolve project p1 and bracnh "},
      {"two-part pattern",
       {"--project", "Proj", "--branch", "main", "--marker", "NULL,*"},
       "expected 3 segments in markers <warnclass|*>,<file|*>,<line|*>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Run(server, group, c.status);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Each failure ends the run with status 1 and no stdout, and its message follows the generic
    // "Failed with error:" prefix.
    EXPECT_TRUE(Has(r.err, "Failed with error:reviewer failed: " + c.message + "\n")) << r.err;
  }
}

}  // namespace
}  // namespace rv::e2e
