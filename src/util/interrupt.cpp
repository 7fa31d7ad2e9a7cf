#include "util/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

namespace quarnctl::util {

namespace {
std::mutex mutex;
std::vector<std::weak_ptr<Context>> listeners;
bool handling = false;

void watchSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::vector<std::weak_ptr<Context>> current;
    bool absorb;
    {
      std::lock_guard lock(mutex);
      current = listeners;
      absorb = handling;
    }
    if (!absorb) {
      // Nobody listens: behave like the default action.
      signal(SIGINT, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(SIGINT);
      _exit(130);
    }
    for (auto& w : current) {
      if (auto c = w.lock()) c->cancel();
    }
  }
}
}  // namespace

void initInterruptHandling() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(watchSignals).detach();
}

ContextPtr contextWithInterrupt(const ContextPtr& parent) {
  auto ctx = Context::withCancel(parent);
  std::lock_guard lock(mutex);
  handling = true;
  listeners.push_back(ctx);
  return ctx;
}

void releaseInterrupt() {
  std::lock_guard lock(mutex);
  handling = false;
  listeners.clear();
}

}  // namespace quarnctl::util
