// glibc has arc4random since 2.36, and the static libstdc++ of a compiler
// built on such a glibc calls it for std::random_device. Defined here, in the
// portable binary itself, it binds ahead of glibc's, so that the binary also
// runs on glibc 2.35 (Ubuntu 22.04).
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" uint32_t arc4random() noexcept {
  uint32_t value = 0;
  for (;;) {
    ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    // Like glibc's, it cannot report a failure: the kernel has no entropy source at all.
    if (got < 0 && errno != EINTR) std::abort();
  }
}
