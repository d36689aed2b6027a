// The test HTTP server core: HTTP (or HTTPS with a certificate made at
// start) on 127.0.0.1, served by cpp-httplib from a thread of the test
// process, recording the requests that reach it.
//
// A test adds its routes on server() before Start, each wrapped by Recorded
// so that the request is recorded before the route runs; FakeServer is this
// core with one route that plays the history server. Tests only.
//
// The server writes without MSG_NOSIGNAL, so a client that leaves mid-reply
// raises SIGPIPE; the core leaves the process's disposition alone, so that
// the transport's own tests still see a SIGPIPE the client raises.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace rv::test_support {

struct RecordedPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string content;
};

// One request as it reached the server.
struct RecordedRequest {
  std::string method;
  std::string target;                               // path and query exactly as sent (escapes kept)
  std::string path;                                 // the path, percent-decoded
  std::vector<std::string> segments;                // the path's segments, each decoded on its own
  std::string raw_query;                            // the text after "?", as sent; empty when none
  std::multimap<std::string, std::string> query;    // decoded; "+" reads as a blank
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::vector<RecordedPart> parts;  // multipart/form-data parts, by name

  // The first value of a header (name in any case); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query key; "" when absent.
  std::string Query(std::string_view key) const;
  // "METHOD path".
  std::string Line() const { return method + " " + path; }
};

class LoopbackServer {
 public:
  enum class Scheme { kHttp, kHttps };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(Scheme scheme = Scheme::kHttp);
  ~LoopbackServer();  // stops the server
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The routes; add them before Start. The server keeps no connection alive
  // past one request.
  httplib::Server& server();
  // The handler, recording the request before it runs.
  Handler Recorded(Handler handler);
  // Records the request and returns what was recorded.
  RecordedRequest Record(const httplib::Request& req);

  // Binds a free port on 127.0.0.1 and serves. Calling it again does nothing.
  LoopbackServer& Start();
  // Stops serving and ends every Wait; the requests stay readable.
  void Stop();
  // "http://127.0.0.1:<port>" (or https); valid after Start.
  std::string Url() const;
  int Port() const;
  // The server's self-signed certificate (PEM; for 127.0.0.1 and localhost);
  // empty for plain HTTP.
  std::string CertificatePem() const;

  // Waits up to `limit`, cut short when the server stops; routes that play a
  // slow server call it, so no route outlives the test by long.
  void Wait(std::chrono::milliseconds limit) const;
  // Holds a route's request until its client closes the connection: true
  // once it has, false where `limit` passes or the server stops first (a
  // client that never gives up cannot hang the test). A route that plays a
  // server the client must walk away from calls it. What the route replies
  // after a true goes to a closed connection: leave the reply without a
  // body, so that it is one write, which the closed peer's socket takes
  // without raising SIGPIPE.
  bool WaitForClientToLeave(const httplib::Request& req, std::chrono::milliseconds limit) const;

  // What the server recorded, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The pieces of `s` between the separators: n separators give n + 1 pieces.
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace rv::test_support
