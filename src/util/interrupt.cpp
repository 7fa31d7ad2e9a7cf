/*
 * Hands SIGINT and SIGTERM to one detached thread, which either cancels the registered contexts or
 * ends the process. That thread and the callers that register or release share `listeners` and
 * `handling`, both guarded by `mutex`.
 */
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
// Weak, so that registering does not keep a context alive; expired ones are passed over.
std::vector<std::weak_ptr<Context>> listeners;
bool handling = false;

// SIGINT from the terminal; SIGTERM from CI runners, `timeout` and
// Kubernetes when they cancel a job.
sigset_t cancellingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void watchSignals() {
  sigset_t set = cancellingSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // Copied under the lock, so that cancel() runs without it and what it sets off may take the
    // mutex.
    std::vector<std::weak_ptr<Context>> current;
    bool absorb;
    {
      std::lock_guard lock(mutex);
      current = listeners;
      absorb = handling;
    }
    if (!absorb) {
      // Nobody listens: behave like the default action.
      signal(sig, SIG_DFL);
      // The signal is blocked in this thread too: without this, raise() would leave it pending.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
      // Reached if raise() returns; SIGINT (2) gives 130.
      _exit(128 + sig);
    }
    for (auto& w : current) {
      if (auto c = w.lock()) c->cancel();
    }
  }
}
}  // namespace

void initInterruptHandling() {
  sigset_t set = cancellingSignals();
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
