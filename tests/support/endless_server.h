// A plain-HTTP server for bound tests: every request is answered 200 with a
// body that does not end (until `limit` bytes, a safety net for a client that
// would take it all).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "silent_server.h"

namespace quarnctl::testing {

class EndlessServer {
 public:
  explicit EndlessServer(size_t limit) : limit_(limit) {
    fd_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~EndlessServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void acceptAll() {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      connections_.emplace_back([this, conn] { answer(conn); });
    }
  }

  void answer(int conn) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"a\":\"";
    bool open = ::send(conn, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    std::string chunk(1 << 16, 'x');
    for (size_t sent = 0; open && !stopping_ && sent < limit_; sent += chunk.size()) {
      open = ::send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
    }
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  size_t limit_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace quarnctl::testing
