// Raw TCP on 127.0.0.1 for the replies no HTTP server library would write
// (a bad status line, a reply cut short, nothing at all), and a port that
// refuses connections. Tests only.
#pragma once

#include <string>
#include <thread>

namespace rv::test_support {

// Accepts `connections` connections one after the other (each waited for at
// most 5 s), reads each request head (bounded by time and size), writes
// `reply` verbatim and closes; with `hold_open`, only once the client has
// closed its end (or after 30 s): a reply that stalls half-way (its
// connection is waited for up to 60 s).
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

  std::string reply_;
  int connections_;
  bool hold_open_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 that was bound and released: connecting is refused.
int RefusedPort();

}  // namespace rv::test_support
