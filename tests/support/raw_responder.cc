#include "support/raw_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace rv::test_support {
namespace {

// A TCP socket bound to a free port on 127.0.0.1; sets *port.
int BindLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

RawResponder::RawResponder(std::string reply, int connections, bool hold_open)
    : reply_(std::move(reply)), connections_(connections), hold_open_(hold_open) {
  fd_ = BindLoopback(&port_);
  ::listen(fd_, 1);
  thread_ = std::thread([this] { Serve(); });
}

RawResponder::~RawResponder() {
  // The client is done by now: what was not waited for never comes.
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

void RawResponder::Serve() {
  for (int i = 0; i < connections_; ++i) ServeOne();
}

// Waits for `fd` to be readable, in short slices, until `limit` passes or
// the responder is stopping.
bool RawResponder::WaitReadable(int fd, std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) return true;
  }
  return false;
}

void RawResponder::ServeOne() {
  // Generous: a sanitized client on a loaded machine starts slowly, and the
  // destructor ends the wait once the client is done.
  if (!WaitReadable(fd_, std::chrono::seconds(60))) return;
  int conn = ::accept(fd_, nullptr, nullptr);
  if (conn < 0) return;
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 20) &&
         WaitReadable(conn, std::chrono::seconds(30))) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  // A client that refuses the reply midway closes while it is written:
  // that is an error of the write here, not a SIGPIPE for the test process.
  if (!reply_.empty()) (void)!::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
  if (hold_open_) {
    while (WaitReadable(conn, std::chrono::seconds(30)) && ::read(conn, buf, sizeof buf) > 0) {
    }
  }
  ::close(conn);
}

int RefusedPort() {
  int port = 0;
  ::close(BindLoopback(&port));
  return port;
}

}  // namespace rv::test_support
