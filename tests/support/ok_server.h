// A plain-HTTP server that answers every request 200 with an empty JSON
// object, one request per connection (each in a thread of its own), and counts the requests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "silent_server.h"

namespace quarnctl::testing {

class OkServer {
 public:
  OkServer() {
    fd_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { answerAll(); });
  }
  ~OkServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  OkServer(const OkServer&) = delete;
  OkServer& operator=(const OkServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void answerAll() {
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
    if (request.find("\r\n\r\n") != std::string::npos) {
      ++requests_;
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace quarnctl::testing
