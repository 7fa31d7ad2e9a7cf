/*
 * Runs a small HTTP CONNECT proxy on a loopback port for tests. One thread accepts clients and
 * starts a further thread for each, which reads the request head, connects to the fixed upstream
 * port, records the requested target and then relays bytes. The host a client asks for is only
 * recorded; the tunnel leads to the upstream port on loopback regardless. Blocking waits use short
 * poll timeouts, so that the threads notice stopping_ and the destructor can join them.
 */
#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace quarnctl::testing {

namespace {

// send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE that would kill the test process.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns a connected descriptor that the caller must close, or -1.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes or the proxy stops.
void splice(int a, int b, const std::atomic<bool>& stopping) {
  char buf[16384];
  // With exactly two entries, 1 - i is the opposite end: what arrives on fds[0] is sent to fds[1]
  // and the reverse.
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stopping) {
    if (::poll(fds, 2, 200) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(int upstreamPort) : upstreamPort_(upstreamPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one; getsockname then reads it back for port_.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined before the tunnels, so tunnels_ can no longer grow while it is walked.
// The mutex is not held here, because a tunnel thread may still need it to record its target.
ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  for (auto& t : tunnels_) t.join();
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::clear() {
  std::lock_guard lock(mutex_);
  targets_.clear();
}

void ConnectProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    tunnels_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  // The request head: "CONNECT host:port HTTP/1.1", headers, a blank line.
  std::string head;
  char c;
  // Reading single bytes stops exactly after the blank line, leaving any tunnel data that follows
  // in the socket for splice.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    pollfd p{client, POLLIN, 0};
    if (stopping_ || ::poll(&p, 1, 200) < 0) break;
    if (p.revents == 0) continue;
    if (::recv(client, &c, 1, 0) != 1) break;
    head += c;
  }
  std::string target;
  // For "CONNECT host:443 HTTP/1.1" the next space is at 16, so substr(8, 8) gives "host:443".
  if (head.starts_with("CONNECT ")) target = head.substr(8, head.find(' ', 8) - 8);
  int upstream = target.empty() ? -1 : connectLoopback(upstreamPort_);
  if (upstream < 0) {
    const char* refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, refused, std::strlen(refused));
    ::close(client);
    return;
  }
  {
    // Recorded before the 200 reply, so a client that has seen the reply finds its target in
    // targets(). The block releases the lock before the long-running splice.
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (sendAll(client, ok, std::strlen(ok))) splice(client, upstream, stopping_);
  ::close(upstream);
  ::close(client);
}

}  // namespace quarnctl::testing
