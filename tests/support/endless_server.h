// A plain-HTTP server for bound tests: every request is answered 200 with a
// body that does not end (until `limit` bytes, a safety net for a client that
// would take it all).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <string>

#include "loopback_http_server.h"

namespace quarnctl::testing {

class EndlessServer {
 public:
  explicit EndlessServer(size_t limit) : limit_(limit) {}
  ~EndlessServer() { stopping_ = true; }  // before server_ joins the connections

  std::string url() const { return server_.url(); }

 private:
  void answer(int conn) {
    readRequestHead(conn);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"a\":\"";
    bool open = ::send(conn, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    std::string chunk(1 << 16, 'x');
    for (size_t sent = 0; open && !stopping_ && sent < limit_; sent += chunk.size()) {
      open = ::send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
    }
  }

  size_t limit_;
  std::atomic<bool> stopping_{false};
  LoopbackHttpServer server_{[this](int conn) { answer(conn); }};
};

}  // namespace quarnctl::testing
