// A plain-HTTP server on a loopback port for client tests: each connection
// is handed to `serve` on a thread of its own.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "silent_server.h"

namespace quarnctl::testing {

// Reads up to the end of a request's head; false when the client went first.
inline bool readRequestHead(int conn) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return false;
    request.append(buf, static_cast<size_t>(n));
  }
  return true;
}

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::function<void(int conn)> serve) : serve_(std::move(serve)) {
    fd_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~LoopbackHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  void acceptAll() {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      connections_.emplace_back([this, conn] {
        serve_(conn);
        ::close(conn);
      });
    }
  }

  std::function<void(int conn)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace quarnctl::testing
