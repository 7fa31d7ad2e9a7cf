#include "send_fault.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace quarnctl::kube::testing {
namespace {

std::atomic<int> armedPort{0};
std::atomic<int> failed{0};

bool connectedTo(int fd, int port) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return false;
  return ntohs(peer.sin_port) == port;
}

}  // namespace

void failNextSendTo(int port) { armedPort = port; }

int sendsFailed() { return failed.load(); }

}  // namespace quarnctl::kube::testing

// Takes precedence over the C library's send() for everything in this
// program, libcurl included.
extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
  using quarnctl::kube::testing::armedPort;
  int port = armedPort.load();
  if (port != 0 && quarnctl::kube::testing::connectedTo(fd, port) && armedPort.compare_exchange_strong(port, 0)) {
    ++quarnctl::kube::testing::failed;
    ::shutdown(fd, SHUT_RDWR);  // the connection is gone, as when the server hung up
    errno = EPIPE;
    return -1;
  }
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const auto real = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "send"));
  return real(fd, buf, len, flags);
}
