/*
 * Repeats a failing operation until it succeeds, its error is not worth another try, the attempts
 * run out or the caller's context ends, with a jittered delay that grows fivefold each time.
 */
#include "kube/backoff.h"

#include <cmath>
#include <random>

namespace quarnctl::kube {

namespace {
double jitterFraction() {
  // One generator per thread, so concurrent retries need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 0.1)(rng);
}
}  // namespace

util::Duration backoffDelay(util::Duration base, int n) {
  double d = static_cast<double>(base.count()) * std::pow(5.0, n);
  d += d * jitterFraction();
  return util::Duration(static_cast<util::Duration::rep>(d));
}

util::Status retryWithBackoff(const util::ContextPtr& ctx, util::Duration base, int attempts,
                              const std::function<bool(const util::Error&)>& shouldRetry,
                              const std::function<util::Status()>& fn) {
  util::Status last;
  for (int i = 0; i < attempts; ++i) {
    last = fn();
    // The last attempt returns here without a wait: with 3 attempts and a base of 100, the waits
    // are 100 and 500 plus jitter, and no third one follows.
    if (last || !shouldRetry(last.error()) || i + 1 == attempts) return last;
    if (ctx && !ctx->sleepFor(backoffDelay(base, i))) return last;
  }
  // Reached only when `attempts` is zero or less; fn was never called then.
  return last;
}

}  // namespace quarnctl::kube
