// Test helpers: an HTTP server on 127.0.0.1 in the test process that records
// what it receives, a one-shot raw TCP responder for replies no HTTP server
// library would write, and a port that refuses connections. Tests only.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rv::net::testing {

struct SeenPart {
  std::string name, file_name, content_type, content;
};

struct SeenRequest {
  std::string method;
  std::string target;  // raw path and query as sent
  std::string path;    // decoded path
  httplib::Headers headers;
  std::string body;
  std::vector<SeenPart> parts;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);  // httplib compares names without case
    return it == headers.end() ? "" : it->second;
  }
};

// Routes are added on server() before Start(); every request reaching a
// route is recorded first.
class TestServer {
 public:
  TestServer() { server_.set_keep_alive_max_count(1); }
  ~TestServer() { Stop(); }

  httplib::Server& server() { return server_; }

  // Wraps a handler so the request is recorded before it runs.
  httplib::Server::Handler Recorded(httplib::Server::Handler handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.target, req.path, req.headers, req.body, {}};
      for (const auto& [name, f] : req.files) {
        seen.parts.push_back({f.name, f.filename, f.content_type, f.content});
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(seen));
      }
      handler(req, res);
    };
  }

  // Binds to a free port on 127.0.0.1 and serves in a thread.
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void Stop() {
    release_ = true;
    if (thread_.joinable()) {
      // stop() does nothing before the accept loop runs; wait for it.
      for (int i = 0; i < 200 && !server_.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      server_.stop();
      thread_.join();
    }
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits up to `limit` for Stop or the end of the test; handlers that
  // simulate a slow server call it, so no handler outlives the test by long.
  void SlowDown(std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!release_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> release_{false};
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// Accepts one connection, reads the request head (bounded by time and
// size), writes `reply` verbatim and closes.
class RawResponder {
 public:
  explicit RawResponder(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawResponder() {
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string head;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 20) &&
           std::chrono::steady_clock::now() < until) {
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 100) != 1) continue;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (!reply_.empty()) (void)!::write(conn, reply_.data(), reply_.size());
    ::close(conn);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 that was bound and released: connecting is refused.
inline int RefusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace rv::net::testing
