// Raw TCP on 127.0.0.1 for the replies no HTTP server library would write
// (a bad status line, a reply cut short, nothing at all), and a port that
// refuses connections. Tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace rv::test_support {

// Accepts `connections` connections one after the other, reads each request
// head, writes `reply` verbatim and closes; with `hold_open`, only once the
// client has closed its end: a reply that stalls half-way. Each wait is
// bounded (a minute for a connection, half of one for the rest) and ends
// when the responder is destroyed, which is once its client is done.
class RawResponder {
 public:
  explicit RawResponder(std::string reply, int connections = 1, bool hold_open = false);
  ~RawResponder();
  RawResponder(const RawResponder&) = delete;
  RawResponder& operator=(const RawResponder&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve();
  void ServeOne();
  bool WaitReadable(int fd, std::chrono::seconds limit) const;

  std::string reply_;
  int connections_;
  bool hold_open_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// A port on 127.0.0.1 that was bound and released: connecting is refused.
int RefusedPort();

}  // namespace rv::test_support
