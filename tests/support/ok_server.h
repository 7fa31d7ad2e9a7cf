// A plain-HTTP server that answers every request 200 with an empty JSON
// object, one request per connection, and counts the requests.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <string>

#include "loopback_http_server.h"

namespace quarnctl::testing {

class OkServer {
 public:
  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }
  int requests() const { return requests_.load(); }

 private:
  void answer(int conn) {
    if (!readRequestHead(conn)) return;
    ++requests_;
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  std::atomic<int> requests_{0};
  LoopbackHttpServer server_{[this](int conn) { answer(conn); }};
};

}  // namespace quarnctl::testing
