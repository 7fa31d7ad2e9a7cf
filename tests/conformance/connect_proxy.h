// A small HTTP CONNECT proxy on a loopback port for tests: it records the
// target of every tunnel it is asked for and connects each one to a fixed
// loopback port (the test cluster), whatever host the client named, so that
// names that resolve nowhere ("testcluster.local") can be reached through it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarnctl::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(int upstreamPort);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "host:port" of every CONNECT received so far.
  std::vector<std::string> targets() const;
  void clear();

 private:
  void acceptLoop();
  void serve(int client);

  int upstreamPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> tunnels_;
};

}  // namespace quarnctl::testing
