/*
 * Tests HttpClient against three kinds of peer: a loopback HTTP server that records each request
 * it gets, a raw responder that writes scripted reply bytes, and a port that refuses connections.
 * The fixture registers its routes in SetUp and then starts the server. Each test sends through
 * client_ (or a client with its own options) and then checks the reply, the error text, or what
 * the server recorded through server_.Requests(). The tests cover request encoding, status
 * handling, reply framing, streaming, exceptions, header validation, timeouts, cancellation and
 * the masking of secrets in debug records.
 */
#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/interrupts.h"
#include "support/loopback_server.h"
#include "support/raw_responder.h"

namespace rv::net {
namespace {

using test_support::LoopbackServer;
using test_support::RawResponder;
using test_support::RefusedPort;
using ::testing::HasSubstr;
using ::testing::Not;

// A writer whose every write fails.
class FailingWriter : public ByteWriter {
 public:
  // Every write fails with "disk full". The streaming test expects exactly this text, so the
  // sink's own error must come back unchanged, with no method or URL added.
  Result<void> Write(std::string_view) override { return Fail("disk full"); }
  Result<void> Close() override { return {}; }
};

class HttpTest : public ::testing::Test {
 protected:
  // Routes must be added before Start. Each handler is wrapped in Recorded so the request is
  // logged before the handler runs, which lets tests check what was sent even when the reply is an
  // error status.
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/echo", server_.Recorded([](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    }));
    // Sends the request body back as the reply, so a test can compare what it posted with what
    // came back.
    s.Post("/echo", server_.Recorded([](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    }));
    // The regex matches any path under /any/. The reply is a 204 with no body.
    s.Put(R"(/any/.*)", server_.Recorded([](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
    }));
    // The captured digits become the status code and also appear in the body, with two leading
    // blanks and a trailing newline. For example, /status/404 gives status 404 and body "  body of
    // 404\n". Tests check that this body is kept verbatim, not trimmed.
    s.Get(R"(/status/(\d+))",
          server_.Recorded([](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("  body of " + std::string(req.matches[1]) + "\n", "text/plain");
          }));
    // Serves 200000 bytes, more than a single transfer chunk, so a streamed reply reaches the sink
    // over several writes.
    s.Get("/big", server_.Recorded([](const httplib::Request&, httplib::Response& res) {
      res.set_content(Big(), "application/octet-stream");
    }));
    s.Post("/upload", server_.Recorded([](const httplib::Request&, httplib::Response& res) {
      res.set_content("stored", "text/plain");
    }));
    // Holds the reply for up to 3 s. The 200 ms timeout and the cancellation after 100 ms both end
    // the request well before the handler would answer.
    s.Get("/slow", server_.Recorded([this](const httplib::Request&, httplib::Response& res) {
      server_.Wait(std::chrono::seconds(3));
      res.set_content("late", "text/plain");
    }));
    // The catch-all capture accepts any rest of the path, including slashes that were decoded from
    // %2F.
    s.Get(R"(/p/(.*))", server_.Recorded([](const httplib::Request&, httplib::Response& res) {
      res.set_content("found", "text/plain");
    }));
    server_.Start();
  }

  // The letters a to z, repeated; for example, index 27 gives 'b'. The content is deterministic,
  // so streamed bytes can be compared byte for byte with a second call.
  static std::string Big() {
    std::string big;
    for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
    return big;
  }

  // Sets only the URL. The method stays at its default, which the first test expects to arrive as
  // GET.
  Request Get(std::string path) {
    Request r;
    r.url = server_.Url() + path;
    return r;
  }

  LoopbackServer server_;
  HttpClient client_;
  // A context that is never cancelled. The cancellation tests derive their own contexts from it
  // with WithCancel.
  Context ctx_ = Context::Background();
};

// Query keys are sent in sorted order, while the values of one key keep the order they were given
// in. A space becomes '+', and '&' and '=' are percent-encoded.
TEST_F(HttpTest, SendsCloseBearerAndSortedQuery) {
  Request r = Get("/echo");
  r.bearer_token = "tok-123";
  r.query = {{"z", {"last"}}, {"a", {"x y", "2"}}, {"m", {"&="}}};
  r.headers = {{"X-Extra", "1"}};
  Result<Response> resp = client_.Send(ctx_, r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->Status(), "200 OK");
  EXPECT_EQ(resp->protocol, "HTTP/1.1");
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_EQ(resp->ContentType(), "application/json");

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // A worked case: key a with values "x y" and "2" becomes a=x+y&a=2, m with "&=" becomes
  // m=%26%3D, and z comes last even though it was given first.
  EXPECT_EQ(seen[0].target, "/echo?a=x+y&a=2&m=%26%3D&z=last");
  EXPECT_EQ(seen[0].Header("Connection"), "close");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].Header("X-Extra"), "1");
  // Header returns "" for an absent header, so this check means no Expect header is sent.
  EXPECT_EQ(seen[0].Header("Expect"), "");

  // No token, no query: no Authorization header and no "?".
  ASSERT_TRUE(client_.Send(ctx_, Get("/echo")));
  seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/echo");
  EXPECT_FALSE(seen[1].HasHeader("Authorization"));
}

TEST_F(HttpTest, BodiesAndMethods) {
  Request post = Get("/echo");
  post.method = "POST";
  post.SetJson(R"({"a":[1,2]})");
  Result<Response> resp = client_.Send(ctx_, post);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, R"({"a":[1,2]})");

  Request empty_post = Get("/echo");
  empty_post.method = "POST";
  ASSERT_TRUE(client_.Send(ctx_, empty_post));

  Request put = Get("/any/thing");
  put.method = "PUT";
  // The length 9 is given explicitly so the embedded NUL is kept, not taken as the end of the
  // string.
  put.body = std::string("raw\0bytes", 9);
  put.content_type = "application/octet-stream";
  resp = client_.Send(ctx_, put);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status(), "204 No Content");

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].method, "POST");
  // A POST with no body arrives with an empty body, and the request still succeeds.
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].body, std::string("raw\0bytes", 9));
  EXPECT_EQ(seen[2].Header("Content-Type"), "application/octet-stream");
}

// EscapeSegment encodes the space, '?', '#' and '/', so the server sees a single segment whose
// decoded path is the original id.
TEST_F(HttpTest, EscapedSegmentReachesServerAsOneSegment) {
  const std::string id = "a b?c#d/../e";
  Result<Response> resp = client_.Send(ctx_, Get("/p/" + EscapeSegment(id)));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/p/a%20b%3Fc%23d%2F..%2Fe");
  EXPECT_EQ(seen[0].path, "/p/" + id);

  ASSERT_TRUE(client_.Send(ctx_, Get("/p/" + EscapeSegment(".."))));
  // ".." is encoded as %2E%2E, so no normalisation along the way treats it as a step to the parent
  // directory.
  EXPECT_EQ(server_.Requests().back().target, "/p/%2E%2E");
}

// A 4xx or 5xx status comes back as a Response with its body, not as an error.
TEST_F(HttpTest, StatusIsAReplyNotAnError) {
  struct Case {
    int code;
    std::string status;
  } cases[] = {{404, "404 Not Found"}, {500, "500 Internal Server Error"}, {201, "201 Created"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Result<Response> resp = client_.Send(ctx_, Get("/status/" + std::to_string(c.code)));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->Status(), c.status);
    EXPECT_EQ(resp->body, "  body of " + std::to_string(c.code) + "\n");
  }
}

// The reason phrase (as an excerpt: it is the server's text), and the body
// as the reply's length frames it: a length repeated with the same value
// frames the body, and the length of an interim reply frames nothing.
TEST(HttpRawTest, ReasonAndBodyOfScriptedReplies) {
  // Worked cases: "404" with no phrase gets the standard "Not Found"; 599 has no standard phrase,
  // so only the number is shown; a 200-byte phrase is cut to 120 bytes plus an ellipsis and its
  // full length; byte 0xE9 is shown escaped as \xe9. Two lengths that agree ("2" and "2, 02")
  // frame a 2-byte body and the extra bytes are ignored. The 100 reply's length of 7 frames
  // nothing.
  struct Case {
    std::string reply;
    std::string status;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 299 Custom Thing\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "299 Custom Thing", ""},
      {"HTTP/1.1 404\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno", "404 Not Found", "no"},
      {"HTTP/1.1 599\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "599", ""},
      {"HTTP/1.1 299 " + std::string(200, 'r') +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "299 " + std::string(120, 'r') + "\u2026 (200 bytes in all)", ""},
      {"HTTP/1.1 299 Caf\xE9\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "299 Caf\\xe9",
       ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length:2, 02\r\n\r\nok and more", "200 OK",
       "ok"},
      {"HTTP/1.1 100 Continue\r\nContent-Length: 7\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok and more",
       "200 OK", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // A RawResponder serves a single connection, so each case gets a fresh responder and a fresh
    // client.
    RawResponder raw(c.reply);
    Request r;
    r.url = raw.Url() + "/x";
    Result<Response> resp = HttpClient().Send(Context::Background(), r);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->Status(), c.status);
    EXPECT_EQ(resp->body, c.body);
  }
}

// A reply whose length is not one number is refused before its body, as
// one whose header outgrows the limits: whoever frames it otherwise (a
// proxy, a cache) would read another reply from the same bytes.
TEST(HttpRawTest, TransportFailuresAreErrors) {
  // A single 1 MiB header line, far past the 102400-byte line limit that the expected error names.
  const std::string big_line = "X-Big: " + std::string(1 << 20, 'a') + "\r\n";
  struct Case {
    std::string name;
    std::string reply;  // for the raw responder; unused for the refused port
    bool refused;
    std::string want;
  } cases[] = {
      {"refused port", "", true, "Couldn't connect"},
      {"closed without reply", "", false, "Empty reply from server"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", false,
       "transfer closed"},
      {"lengths that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nokokok", false,
       ": Conflicting Content-Length: 2 and 5"},
      {"a list of lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2, 5\r\n\r\nokokok",
       false, ": Conflicting Content-Length: 2 and 5"},
      {"a length past 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nok",
       false, ": Too large Content-Length: past 9223372036854775807"},
      {"a length with more after its digits",
       "HTTP/1.1 200 OK\r\nContent-Length: 2abc\r\n\r\nokokok", false,
       ": Invalid Content-Length: value"},
      {"a header line of 1 MiB", "HTTP/1.1 200 OK\r\n" + big_line + "Content-Length: 2\r\n\r\nok",
       false, ": Too large response headers: a line past 102400 bytes"},
      {"a status line of 1 MiB after an interim reply",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 " + std::string(1 << 20, 'K') + "\r\n\r\nok",
       false, ": Too large response headers: a line past 102400 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left empty in the refused-port case, where nothing listens.
    std::optional<RawResponder> raw;
    Request r;
    if (c.refused) {
      r.url = "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/x";
    } else {
      raw.emplace(c.reply);
      r.url = raw->Url() + "/x";
    }
    Result<Response> resp = HttpClient().Send(Context::Background(), r);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(), HasSubstr(c.want));
    // Every transport failure names the method and the quoted URL.
    EXPECT_THAT(resp.error().Message(), HasSubstr("GET \"" + r.url + "\""));
  }
}

// A run that takes SIGPIPE, so that a write to a pipe with no reader ends
// it, still gets a server that leaves in the middle of a request as that
// request's error: the transport's sends raise no signal. The server reads
// the request's head and closes while the body is still being sent; the
// request goes in a child that takes interrupts as the program does, where
// a SIGPIPE would end the process.
TEST(HttpRawTest, AServerThatLeavesMidRequestIsAnErrorWhereSigpipeIsTaken) {
  // With an empty reply, the responder reads the request head and closes without writing anything.
  RawResponder leaves("");
  Request upload;
  upload.url = leaves.Url() + "/upload";
  upload.method = "POST";
  // 64 MiB is large enough that the body is still being sent when the peer closes, so a send hits
  // the closed socket.
  upload.body = std::string(size_t{64} << 20, 'b');
  upload.content_type = "application/octet-stream";
  // In the child, SIGPIPE is reset to its default action and unblocked, so an unguarded send would
  // kill the process. alarm(60) ends a hung child. The child exits 0 only if Send returned an
  // error.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
    ::alarm(60);
    // Sets up interrupt handling as the program does, before the request is made.
    TakeInterruptsOnOneThread();
    Result<Response> resp = HttpClient().Send(Context::Background(), upload);
    ::_exit(resp ? 1 : 0);
  }
  int status = 0;
  // The test passes only on a normal exit with status 0. Death by SIGPIPE or SIGALRM makes
  // WIFEXITED false.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With the expected status, the body goes only to the writer: resp->body stays empty and body_size
// counts the bytes that were streamed.
TEST_F(HttpTest, StreamsOnlyTheExpectedStatus) {
  std::string streamed;
  auto out = NewStringWriter(&streamed);
  Result<Response> resp = client_.Stream(ctx_, Get("/big"), *out);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(streamed, Big());
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(resp->body_size, Big().size());

  // Another status keeps its body for the error message; nothing is streamed.
  streamed.clear();
  resp = client_.Stream(ctx_, Get("/status/500"), *out);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 500);
  EXPECT_EQ(streamed, "");
  EXPECT_EQ(resp->body, "  body of 500\n");

  // A failing sink ends the transfer with its own error.
  FailingWriter failing;
  // The sink's error is returned as is, with no "GET <url>" prefix, since the check is for exact
  // equality.
  resp = client_.Stream(ctx_, Get("/big"), failing);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "disk full");
}

// Whatever throws inside a transfer, in a callback of libcurl's or after it,
// fails the request with a value and is reported to the hook once: a
// callback's throw names the step it broke.
TEST_F(HttpTest, AThrowInsideTheTransferIsAFailureReportedOnce) {
  // Throws what it is given, from every write.
  class ThrowingSink final : public ByteWriter, public LogSink {
   public:
    // The class is both a ByteWriter and a LogSink, so one object can throw either as the body
    // sink or as the debug sink.
    explicit ThrowingSink(std::function<void()> raise) : raise_(std::move(raise)) {}
    Result<void> Write(std::string_view) override {
      raise_();
      return {};
    }
    Result<void> Close() override { return {}; }

   private:
    std::function<void()> raise_;
  };
  // A std::exception contributes its what() text. Any other thrown value, here an int, is reported
  // as "unknown exception".
  const std::function<void()> standard = [] { throw std::runtime_error("out of room"); };
  const std::function<void()> other = [] { throw 42; };
  const struct {
    const char* name;
    bool in_body;  // else in the debug record written after the transfer
    std::function<void()> raise;
    std::string failure;
  } cases[] = {
      {"body, standard exception", true, standard, "reading the reply body: out of room"},
      {"body, any other value", true, other, "reading the reply body: unknown exception"},
      {"debug record, standard exception", false, standard, "out of room"},
      {"debug record, any other value", false, other, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<ThrowingSink>(c.raise);
    std::vector<std::pair<std::string, std::string>> reported;
    ClientOptions options;
    // The debug sink is set only for the debug-record cases. In the body cases the throwing object
    // is the body writer instead.
    if (!c.in_body) options.debug_sink = sink;
    options.on_internal_failure = [&](const std::string& url, const std::string& failure) {
      reported.emplace_back(url, failure);
    };
    std::string kept;
    auto plain = NewStringWriter(&kept);
    // The cast gives both branches of the conditional the same type, ByteWriter&.
    ByteWriter& out = c.in_body ? static_cast<ByteWriter&>(*sink) : *plain;
    const Request request = Get("/big");
    Result<Response> resp = HttpClient(std::move(options)).Stream(ctx_, request, out);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), "GET \"" + request.url + "\": " + c.failure);
    // The hook is called exactly once, with the URL and the failure text without the method
    // prefix.
    EXPECT_EQ(reported,
              (std::vector<std::pair<std::string, std::string>>{{request.url, c.failure}}));
  }
}

TEST_F(HttpTest, MultipartPartsAsTheServerSeesThem) {
  Request r = Get("/upload");
  r.method = "POST";
  // The length 11 is given explicitly because the bytes contain a NUL.
  const std::string bytes("\x1f\x8b\x00\xff binary", 11);
  r.parts = {{.name = "file", .file_name = "tmp.markup", .content = bytes},
             {.name = "note", .content = "plain field"}};
  Result<Response> resp = client_.Send(ctx_, r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "stored");
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].Header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
  ASSERT_EQ(seen[0].parts.size(), 2u);
  // The order in which the server lists the parts is not relied on; each part is picked out by its
  // name.
  const auto& file = seen[0].parts[0].name == "file" ? seen[0].parts[0] : seen[0].parts[1];
  const auto& note = seen[0].parts[0].name == "file" ? seen[0].parts[1] : seen[0].parts[0];
  EXPECT_EQ(file.file_name, "tmp.markup");
  // A file part sent without a content type arrives as application/octet-stream.
  EXPECT_EQ(file.content_type, "application/octet-stream");
  EXPECT_EQ(file.content, bytes);
  EXPECT_EQ(note.name, "note");
  EXPECT_EQ(note.file_name, "");
  EXPECT_EQ(note.content, "plain field");
}

// A header value that holds a control byte would end its header early (CR,
// LF), be cut short (NUL) or be read differently along the way: such a
// request is refused before anything is sent, whatever part of the request
// the value came from, and the value (often a secret) is not in the message.
TEST_F(HttpTest, HeaderValuesWithControlBytesAreRefusedBeforeSending) {
  // The CR LF would start a new header. The marker "secret-77" is then checked to be absent from
  // every error message.
  const std::string kInjected = "secret-77\r\nX-Injected: yes";
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    std::string want;  // after `POST "<url>": `
  } cases[] = {
      {"token with CR LF", [&](Request& r) { r.bearer_token = kInjected; },
       "token is not a valid HTTP header value"},
      {"token with a lone LF", [](Request& r) { r.bearer_token = "secret-77\nX: 1"; },
       "token is not a valid HTTP header value"},
      {"token with a lone CR", [](Request& r) { r.bearer_token = "secret-77\r"; },
       "token is not a valid HTTP header value"},
      {"token with NUL",
       [](Request& r) { r.bearer_token = std::string("secret-77") + '\0' + "X-Injected: yes"; },
       "token is not a valid HTTP header value"},
      {"token with a tab", [](Request& r) { r.bearer_token = "secret-77\tx"; },
       "token is not a valid HTTP header value"},
      {"token with DEL", [](Request& r) { r.bearer_token = "secret-77\x7f"; },
       "token is not a valid HTTP header value"},
      {"token with an escape", [](Request& r) { r.bearer_token = "secret-77\x1b[0m"; },
       "token is not a valid HTTP header value"},
      {"header value",
       [&](Request& r) {
         r.headers = {{"Authorization", "Basic " + kInjected}};
       },
       "value of header Authorization is not a valid HTTP header value"},
      {"header name with a colon",
       [](Request& r) {
         // A bad header name appears in the message, quoted with its control bytes escaped, while
         // bad values are only named by where they came from.
         r.headers = {{"X-Injected: yes\r\nX-Other", "1"}};
       },
       "\"X-Injected: yes\\r\\nX-Other\" is not a valid HTTP header name"},
      {"empty header name",
       [](Request& r) {
         r.headers = {{"", "1"}};
       },
       "\"\" is not a valid HTTP header name"},
      {"body content type",
       [&](Request& r) {
         r.body = "{}";
         r.content_type = "application/json\r\nX-Injected: yes";
       },
       "content type is not a valid HTTP header value"},
      {"form part name", [&](Request& r) { r.parts = {{.name = kInjected, .content = "x"}}; },
       "form part name is not a valid HTTP header value"},
      {"form part file name",
       [&](Request& r) { r.parts = {{.name = "file", .file_name = kInjected, .content = "x"}}; },
       "form part file name is not a valid HTTP header value"},
      {"form part content type",
       [&](Request& r) {
         r.parts = {{.name = "file", .file_name = "f", .content = "x", .content_type = kInjected}};
       },
       "form part content type is not a valid HTTP header value"},
  };
  // One debug sink serves all the cases. It must stay empty because no exchange takes place.
  auto sink = std::make_shared<StringLogSink>();
  HttpClient client(ClientOptions{.debug_sink = sink});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Get("/echo");
    r.method = "POST";
    c.change(r);
    Result<Response> resp = client.Send(ctx_, r);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), "POST \"" + r.url + "\": " + c.want);
    EXPECT_THAT(resp.error().Message(), Not(HasSubstr("secret-77")));
    std::string streamed;
    auto out = NewStringWriter(&streamed);
    // Stream refuses the same request too, before anything is sent.
    EXPECT_FALSE(client.Stream(ctx_, r, *out));
  }
  // No refused request reached the server, by either Send or Stream.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(sink->Text(), "") << "no exchange, no debug record";

  // Blanks inside and bytes from 0x80 up are header text: sent unchanged.
  Request fine = Get("/echo");
  // A space is accepted although a tab is refused above, and bytes from 0x80 up pass unchanged.
  fine.bearer_token = "tok with blanks";
  fine.headers = {{"X-Name", "caf\xc3\xa9 \xff"}};
  ASSERT_TRUE(client_.Send(ctx_, fine));
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok with blanks");
  EXPECT_EQ(seen[0].Header("X-Name"), "caf\xc3\xa9 \xff");
}

TEST_F(HttpTest, TimeoutAndCancellationEndTheRequest) {
  // A 200 ms limit against a handler that waits up to 3 s.
  HttpClient quick(ClientOptions{.timeout = std::chrono::milliseconds(200)});
  Result<Response> resp = quick.Send(ctx_, Get("/slow"));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("timed out"));

  // A context that is already cancelled fails with exactly "context canceled", with no method or
  // URL prefix.
  Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  resp = client_.Send(cancelled, Get("/echo"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "context canceled");

  // Cancelled while the server is still working on the reply.
  Context during = ctx_.WithCancel();
  // Cancels 100 ms in, while /slow is still holding its reply.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    during.Cancel();
  });
  resp = client_.Send(during, Get("/slow"));
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "context canceled");
}

TEST_F(HttpTest, DebugRecordsMaskSecrets) {
  // Stops the fixture's server and uses its own, whose routes return secret-bearing cookies and
  // bodies.
  server_.Stop();
  LoopbackServer server;
  server.server().Post(
      "/login", server.Recorded([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "sid=cookie-secret-4");
        res.set_content(R"({"token":"reply-token-secret-5","user":"u"})", "application/json");
      }));
  server.server().Post("/upload",
                       server.Recorded([](const httplib::Request&, httplib::Response& res) {
                         res.set_content("ok", "text/plain");
                       }));
  server.server().Get("/raw", server.Recorded([](const httplib::Request&, httplib::Response& res) {
    res.set_content("raw-body-secret-6", "text/plain");
  }));
  server.Start();

  auto sink = std::make_shared<StringLogSink>();
  HttpClient client(ClientOptions{.debug_sink = sink});
  Request login;
  login.method = "POST";
  login.url = server.Url() + "/login";
  login.bearer_token = "bearer-secret-1";
  login.headers = {{"Authorization-Extra", "hdr-secret-2"}};
  login.SetJson(R"({"login":"admin","password":"password-secret-3"})");
  ASSERT_TRUE(client.Send(ctx_, login));

  Request upload;
  upload.method = "POST";
  upload.url = server.Url() + "/upload";
  upload.parts = {{.name = "file", .file_name = "tmp.markup", .content = "upload-secret-7"}};
  ASSERT_TRUE(client.Send(ctx_, upload));

  std::string streamed;
  auto out = NewStringWriter(&streamed);
  Request raw;
  raw.url = server.Url() + "/raw";
  ASSERT_TRUE(client.Stream(ctx_, raw, *out));
  EXPECT_EQ(streamed, "raw-body-secret-6");

  const std::string text = sink->Text();
  // One debug record per exchange: three exchanges give three writes.
  EXPECT_EQ(sink->Writes(), 3);
  for (const char* secret :
       {"bearer-secret-1", "hdr-secret-2", "password-secret-3", "cookie-secret-4",
        "reply-token-secret-5", "raw-body-secret-6", "upload-secret-7"}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(text, HasSubstr("POST /login HTTP/1.1"));
  // JSON bodies are logged pretty-printed, field by field: "login" and "user" are shown, while the
  // password and token values are masked.
  EXPECT_THAT(text, HasSubstr("\"login\": \"admin\""));
  EXPECT_THAT(text, HasSubstr("\"user\": \"u\""));
  // Multipart content is logged only as its size: "upload-secret-7" is 15 bytes.
  EXPECT_THAT(text, HasSubstr("part \"file\" file \"tmp.markup\": 15 bytes"));
  // A streamed body is logged only as a count of bytes: "raw-body-secret-6" is 17 bytes.
  EXPECT_THAT(text, HasSubstr("streamed to the caller, 17 bytes"));
}

}  // namespace
}  // namespace rv::net
