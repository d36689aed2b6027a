/*
 * Drives CLIBase against a loopback HTTP server whose handlers SetUp registers per path, then
 * checks what each call returned, what the server recorded and what was logged. SetUp also points
 * the process logger at the string sink log_ and TearDown puts the saved one back, so log checks
 * see only this test's records. Item with its field functions is the record the JSON decoders fill
 * and JsonBody encodes. Each test gets a fresh fixture, so server_.Requests() starts empty.
 */
#include "client/cli_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>

#include "base/logger.h"
#include "support/loopback_server.h"
#include "support/raw_responder.h"

namespace rv::client {
namespace {

using test_support::LoopbackServer;
using test_support::RefusedPort;
using ::testing::HasSubstr;
using ::testing::Not;

// The smallest record with a string and an int; n starts at 0, so a case can tell a decoded value
// from an untouched one.
struct Item {
  std::string id;
  int n = 0;
};
// The echo test expects the body text {"id":"a","n":1}, so the fields are written in this order.
void WriteFields(formats::FieldWriter& w, const Item& v) {
  w.Always("id", v.id);
  w.Always("n", v.n);
}
// The /api/bad reply {"id":5} gives a number where id is a string, which the decoder refuses with
// "cannot unmarshal".
void ReadFields(formats::FieldReader& r, Item* v) {
  r.Get("id", &v->id);
  r.Get("n", &v->n);
}

class CLIBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GlobalLogger();
    GlobalLogger() = NewLogger({}, {log_});
    auto& s = server_.server();
    // The inner lambda captures status, body and type by value, so each handler keeps its own copy
    // after SetUp returns; Recorded is what makes a request show up in server_.Requests().
    auto reply = [this](int status, std::string body, std::string type) {
      return server_.Recorded([=](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, type);
      });
    };
    // A charset parameter after the type still counts as JSON: this reply is decoded.
    s.Get("/api/item", reply(200, R"({"id":"i1","n":7})", "application/json; charset=utf-8"));
    // An envelope sent as application/problem+json is decoded too; EnvelopeAndJsonBody relies on
    // it.
    s.Get("/api/envelope",
          reply(200, R"({"status":"ok","result":{"id":"e1","n":2}})", "application/problem+json"));
    // JSON-looking text under text/plain is not decoded: the content type decides, not the body.
    s.Get("/api/text", reply(200, R"({"id":"nope","n":1})", "text/plain"));
    s.Get("/api/page", reply(200, "<html>Sign in</html>", "text/html; charset=utf-8"));
    // The mixed-case type checks that XHTML is recognised as a page whatever its letter case.
    s.Post("/api/xhtml", reply(200, "<html/>", "Application/XHTML+XML"));
    // A whitespace-only page is not a failure, unlike /api/page with real content.
    s.Get("/api/blank-page", reply(200, " \n", "text/html"));
    s.Get("/api/bad", reply(200, R"({"id":5})", "application/json"));
    s.Get("/api/missing", reply(404, "\n  no such thing \n", "text/plain"));
    s.Post("/api/created", reply(201, R"({"id":"c","n":1})", "application/json"));
    s.Post("/api/empty", reply(204, "", "text/plain"));
    s.Post("/api/empty-json", reply(204, "", "application/json"));
    s.Post("/api/created-bad", reply(201, R"({"id":)", "application/json"));
    s.Get("/api/item-empty", reply(200, "", "application/json"));
    // Sends the request body back as JSON, so a POST can read back what it encoded.
    s.Post("/api/echo", server_.Recorded([](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    }));
    s.Put("/api/put", reply(200, "", "text/plain"));
    // The explicit length of 6 keeps the leading zero byte, which RawGET must copy through.
    s.Get("/api/file", reply(200, std::string("\x00\x01line\n", 6), "application/octet-stream"));
    s.Post("/api/export", reply(200, "{\"a\":1}\n{\"a\":2}\n", "application/x-ndjson"));
    // The spaces and newline in this body show up escaped in the RawPOST failure message.
    s.Post("/api/export-fails", reply(500, " boom \n", "text/plain"));
    s.Post("/api/import", reply(200, "imported", "text/plain"));
    server_.Start();
  }
  void TearDown() override { GlobalLogger() = saved_; }

  CLIBase Base(std::string token = "tok-1", CLIBaseOptions options = {}) {
    // A path, user info and query in the server URL are not used.
    Result<CLIBase> base = NewCLIBase(
        token, "http://user:pw@" + server_.Url().substr(7) + "/prefix/x?q=1#f", std::move(options));
    EXPECT_TRUE(base) << base.error().Message();
    return *base;
  }
  std::string Url(std::string_view path) const { return server_.Url() + std::string(path); }

  LoopbackServer server_;
  // Each table case calls Take before it runs, so a case's log check sees only that case's
  // records.
  std::shared_ptr<StringLogSink> log_ = std::make_shared<StringLogSink>();
  TrovirLogger saved_ = GlobalLogger();
  Context ctx_ = Context::Background();
};

// Query keys go out sorted, with a space as "+" and "/" as "%2F"; an empty query adds no "?".
TEST_F(CLIBaseTest, RequestsGoToTheHostRootWithTokenAndSortedQuery) {
  CLIBase base = Base();
  Item item;
  // Given here as snapshot, branch, project; the target seen by the server is branch, project,
  // snapshot.
  net::Query query{{"snapshot", {"s 1"}}, {"branch", {"b/2"}}, {"project", {"p"}}};
  ASSERT_TRUE(base.GET(ctx_, "/api/item", &query, JsonInto(&item)));
  net::Query empty;
  ASSERT_TRUE(base.GET(ctx_, "/api/item", &empty, nullptr));

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/item?branch=b%2F2&project=p&snapshot=s+1");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].Header("Connection"), "close");
  EXPECT_EQ(seen[1].target, "/api/item");
  EXPECT_EQ(item.id, "i1");
  EXPECT_EQ(item.n, 7);

  // No token, no Authorization header.
  ASSERT_TRUE(Base("").GET(ctx_, "/api/item", nullptr, nullptr));
  EXPECT_FALSE(server_.Requests().back().HasHeader("Authorization"));

  // RequestUrl gives the same URL the request went to: the host root plus the path, without
  // "/prefix/x".
  EXPECT_EQ(base.RequestUrl("/api/x", &query), Url("/api/x?branch=b%2F2&project=p&snapshot=s+1"));
}

// The port "x" does not parse; the message must equal the one ParseUrl gives for the same text.
TEST_F(CLIBaseTest, NewCLIBaseReturnsTheParseFailureUnchanged) {
  Result<CLIBase> base = NewCLIBase("t", "http://h:x/");
  ASSERT_FALSE(base);
  Result<config::Url> parsed = config::ParseUrl("http://h:x/");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(base.error().Message(), parsed.error().Message());
}

// The token goes into every request's Authorization header: one that cannot
// be a header value is refused when the access layer is made, after the URL,
// and never shown.
TEST_F(CLIBaseTest, NewCLIBaseRefusesATokenThatIsNoHeaderValue) {
  // Four tokens that cannot be header values: CR LF, a trailing LF, an embedded zero byte
  // (appended as a char, because a string literal would end there) and a tab.
  for (const std::string& token :
       {std::string("tok-head\r\nX-Injected: yes"), std::string("tok-head\n"),
        std::string("tok-head") + '\0' + "x", std::string("tok-head\t")}) {
    SCOPED_TRACE(token);
    Result<CLIBase> base = NewCLIBase(token, server_.Url());
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().Message(), "token is not a valid HTTP header value");
    // With both a bad URL and a bad token, the URL is checked first, so the message is the parse
    // one.
    Result<CLIBase> bad_url = NewCLIBase(token, "http://h:x/");
    ASSERT_FALSE(bad_url);
    EXPECT_THAT(bad_url.error().Message(), Not(HasSubstr("header")));
  }
  // Failing to build the access layer sends nothing.
  EXPECT_TRUE(server_.Requests().empty());
}

// want_error empty means success. Every item starts as {"old", 0}, so an unchanged item shows the
// body was not decoded.
TEST_F(CLIBaseTest, DecodedRequestOutcomes) {
  struct Case {
    std::string name;
    std::string method, path;
    bool with_body;
    std::string want_error;  // empty: success
    Item want;
  } cases[] = {
      {"200 JSON decoded", "GET", "/api/item", false, "", {"i1", 7}},
      {"200 non-JSON leaves the result", "GET", "/api/text", false, "", {"old", 0}},
      // A page (a proxy's login form) is no result: an empty one would pass
      // for success.
      {"200 HTML page is a failure",
       "GET",
       "/api/page",
       false,
       "request " + Url("/api/page") +
           " failed with status 200 OK: content type \"text/html; charset=utf-8\" is a page, "
           "not JSON",
       {"old", 0}},
      {"200 blank body sent as a page leaves the result",
       "GET",
       "/api/blank-page",
       false,
       "",
       {"old", 0}},
      {"200 XHTML page is a failure",
       "POST",
       "/api/xhtml",
       true,
       "request " + Url("/api/xhtml") +
           " failed with status 200 OK: content type \"Application/XHTML+XML\" is a page, not JSON",
       {"old", 0}},
      {"bad JSON is a transport failure",
       "GET",
       "/api/bad",
       false,
       "rest request failed json: cannot unmarshal",
       {"old", 0}},
      {"404 with trimmed body",
       "GET",
       "/api/missing",
       false,
       "request " + Url("/api/missing") + " failed with status 404 Not Found no such thing",
       {"old", 0}},
      {"200 JSON with an empty body is a decoding failure",
       "GET",
       "/api/item-empty",
       false,
       "rest request failed ",
       {"old", 0}},
      // The status decides first: only a 200 reply is decoded.
      {"201 a failure, not decoded",
       "POST",
       "/api/created",
       true,
       "request " + Url("/api/created") + " failed with status 201 Created {\"id\":\"c\",\"n\":1}",
       {"old", 0}},
      {"201 JSON that does not decode is still the status",
       "POST",
       "/api/created-bad",
       true,
       "request " + Url("/api/created-bad") + " failed with status 201 Created {\"id\":",
       {"old", 0}},
      {"204 with empty body text",
       "POST",
       "/api/empty",
       true,
       "request " + Url("/api/empty") + " failed with status 204 No Content ",
       {"old", 0}},
      {"204 JSON with empty body is the status, not a decoding failure",
       "POST",
       "/api/empty-json",
       true,
       "request " + Url("/api/empty-json") + " failed with status 204 No Content ",
       {"old", 0}},
      {"PUT without body or result", "PUT", "/api/put", false, "", {"old", 0}},
  };
  CLIBase base = Base();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Take();
    Item item{"old", 0};
    Result<void> r;
    // Every POST case sends the same {"x":1} body; the PUT goes through Execute with neither body
    // nor decoder.
    if (c.method == "POST") {
      r = base.POST(ctx_, c.path, R"({"x":1})", JsonInto(&item));
    } else if (c.method == "PUT") {
      r = base.Execute(ctx_, "PUT", c.path, nullptr, std::nullopt, nullptr);
    } else {
      r = base.GET(ctx_, c.path, nullptr, JsonInto(&item));
    }
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // Prefix match, because decoding and transport failures append their cause's text.
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.want_error));
      // Status failures are compared whole, and the log must hold the same text with a capital R,
      // e.g. "Request <url> failed with status 404 Not Found no such thing".
      if (c.want_error.starts_with("request ")) {
        EXPECT_EQ(r.error().Message(), c.want_error);
        EXPECT_THAT(log_->Text(), HasSubstr("R" + c.want_error.substr(1)));
      }
    }
    EXPECT_EQ(item.id, c.want.id);
    EXPECT_EQ(item.n, c.want.n);
  }
  auto seen = server_.Requests();
  ASSERT_FALSE(seen.empty());
  // The PUT case runs last, so the last request recorded shows it went out with an empty body.
  EXPECT_EQ(seen.back().method, "PUT");
  EXPECT_EQ(seen.back().body, "");
}

// EnvelopeInto decodes only the envelope's "result", here {"id":"e1","n":2}.
TEST_F(CLIBaseTest, EnvelopeAndJsonBody) {
  CLIBase base = Base();
  Item item;
  ASSERT_TRUE(base.GET(ctx_, "/api/envelope", nullptr, EnvelopeInto(&item)));
  EXPECT_EQ(item.id, "e1");

  Result<std::string> body = JsonBody(Item{"a", 1});
  ASSERT_TRUE(body);
  Item echoed;
  ASSERT_TRUE(base.POST(ctx_, "/api/echo", *body, JsonInto(&echoed)));
  auto seen = server_.Requests();
  EXPECT_EQ(seen.back().body, R"({"id":"a","n":1})");
  // POST labels its body application/json.
  EXPECT_EQ(seen.back().Header("Content-Type"), "application/json");
  EXPECT_EQ(echoed.id, "a");
}

// On 200 raw replies are copied byte for byte. On failure RawGET's message leaves the body out,
// while RawPOST quotes it with the query in the URL.
TEST_F(CLIBaseTest, RawRequests) {
  CLIBase base = Base();
  std::string got;
  auto out = NewStringWriter(&got);

  ASSERT_TRUE(base.RawGET(ctx_, "/api/file", nullptr, *out));
  EXPECT_EQ(got, std::string("\x00\x01line\n", 6));

  got.clear();
  ASSERT_TRUE(base.RawPOST(ctx_, "/api/export", R"({"format":"json"})", nullptr, *out));
  EXPECT_EQ(got, "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_EQ(server_.Requests().back().body, R"({"format":"json"})");

  got.clear();
  Result<void> r = base.RawGET(ctx_, "/api/missing", nullptr, *out);
  ASSERT_FALSE(r);
  // The 404 reply has a body, yet the RawGET message ends at the status text.
  EXPECT_EQ(r.error().Message(),
            "request " + Url("/api/missing") + " failed with status 404 Not Found");
  EXPECT_THAT(log_->Text(),
              HasSubstr("Request " + Url("/api/missing") + " failed with status 404 Not Found"));

  net::Query q{{"dry_run", {"false"}}};
  r = base.RawPOST(ctx_, "/api/export-fails", "{}", &q, *out);
  ASSERT_FALSE(r);
  // The body " boom \n" is quoted after ", body " with its newline written as \n.
  EXPECT_EQ(r.error().Message(),
            "request " + Url("/api/export-fails?dry_run=false") +
                " failed with status 500 Internal Server Error, body  boom \\n");
  // After a failed status nothing is written to out.
  EXPECT_EQ(got, "");
}

// Checks that the URL, query and token set by the access layer win over what prepare does, that
// prepare's headers are checked, and that a failing prepare stops the request.
TEST_F(CLIBaseTest, RawPOSTReqSendsWhatPrepareAdds) {
  CLIBase base = Base();
  std::string got;
  auto out = NewStringWriter(&got);
  net::Query q{{"project", {"p"}}, {"branch", {"b"}}};
  // Binary part content with an explicit length of 9, compared unchanged on the server side.
  const std::string stream("\x05\x00\x00\x00\x0a\x01\x61\x28\x05", 9);
  Result<void> r = base.RawPOSTReq(
      ctx_, "/api/import", &q,
      [&](net::Request& req) -> Result<void> {
        req.parts.push_back({.name = "file", .file_name = "tmp.markup", .content = stream});
        // The request still reaches the loopback server at /api/import.
        req.url = "http://elsewhere.invalid/";  // cannot redirect the request
        return {};
      },
      *out);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(got, "imported");
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/import?branch=b&project=p");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-1");
  ASSERT_EQ(seen[0].parts.size(), 1u);
  EXPECT_EQ(seen[0].parts[0].name, "file");
  EXPECT_EQ(seen[0].parts[0].file_name, "tmp.markup");
  EXPECT_EQ(seen[0].parts[0].content, stream);

  // A header that prepare adds is checked like every other: not sent.
  r = base.RawPOSTReq(
      ctx_, "/api/import", &q,
      [](net::Request& req) -> Result<void> {
        // A CR LF in a header value added by prepare fails before sending; the request count stays
        // at 1.
        req.headers.emplace_back("X-Note", "a\r\nX-Injected: yes");
        return {};
      },
      *out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rest request failed POST \"" +
                                     Url("/api/import?branch=b&project=p") +
                                     "\": value of header X-Note is not a valid HTTP header value");
  EXPECT_EQ(server_.Requests().size(), 1u);

  // A failing prepare sends nothing.
  r = base.RawPOSTReq(
      ctx_, "/api/import", &q, [](net::Request&) -> Result<void> { return Fail("no file"); }, *out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no file");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// A refused port and a context cancelled before the call both fail with "rest request failed" plus
// the underlying error kept as Cause.
TEST_F(CLIBaseTest, TransportFailuresAndEndedContext) {
  Result<CLIBase> refused = NewCLIBase("t", "http://127.0.0.1:" + std::to_string(RefusedPort()));
  ASSERT_TRUE(refused);
  std::string got;
  auto out = NewStringWriter(&got);
  Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  struct Case {
    std::string name;
    std::function<Result<void>()> call;
    std::string want;
  } cases[] = {
      {"GET refused", [&] { return refused->GET(ctx_, "/api/item", nullptr, nullptr); },
       "rest request failed GET"},
      {"RawGET refused", [&] { return refused->RawGET(ctx_, "/api/file", nullptr, *out); },
       "rest request failed GET"},
      {"POST cancelled", [&] { return Base().POST(cancelled, "/api/echo", "{}", nullptr); },
       "rest request failed context canceled"},
      {"RawPOST cancelled",
       [&] { return Base().RawPOST(cancelled, "/api/export", "{}", nullptr, *out); },
       "rest request failed context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = c.call();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.want));
    ASSERT_NE(r.error().Cause(), nullptr);
  }
  // Neither the refused server nor the cancelled calls reached the loopback server.
  EXPECT_TRUE(server_.Requests().empty());
}

// With debug on, each exchange's record goes to standard error with the token, the password value
// and the raw body ("line" from /api/file) left out. The request lines are still shown.
TEST_F(CLIBaseTest, DebugRecordsOnStandardErrorAreMasked) {
  CLIBase base = Base("secret-token-abcdef", CLIBaseOptions{.debug = true});
  std::string got;
  auto out = NewStringWriter(&got);
  ::testing::internal::CaptureStderr();
  Result<void> a =
      base.POST(ctx_, "/api/echo", R"({"login":"me","password":"pw-secret-1"})", nullptr);
  Result<void> b = base.RawGET(ctx_, "/api/file", nullptr, *out);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  for (const char* secret : {"secret-token-abcdef", "pw-secret-1", "line"}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(err, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(err, HasSubstr("POST /api/echo HTTP/1.1"));
  EXPECT_THAT(err, HasSubstr("GET /api/file HTTP/1.1"));
  // The records bypass the process logger.
  EXPECT_THAT(log_->Text(), Not(HasSubstr("/api/echo")));
}

}  // namespace
}  // namespace rv::client
