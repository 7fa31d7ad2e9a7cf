/*
 * Keeps a fractional token count that is topped up from elapsed time on each reserve() and may go
 * negative, which spaces out callers beyond the burst.
 */
#include "kube/rate_limiter.h"

#include <algorithm>
#include <chrono>

namespace quarnctl::kube {

// Zero selects the defaults, 50 and 300; the bucket starts full.
RateLimiter::RateLimiter(float qps, int burst)
    : unlimited_(qps < 0 || burst < 0),
      qps_(qps > 0 ? qps : 50),
      burst_(burst > 0 ? burst : 300),
      tokens_(burst_),
      last_(util::Clock::now()) {}

util::Clock::time_point RateLimiter::reserve() {
  auto now = util::Clock::now();
  if (unlimited_) return now;
  std::lock_guard lock(mutex_);
  double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
  last_ = now;
  tokens_ -= 1;
  if (tokens_ >= 0) return now;
  // Negative tokens: this request waits until the debt is paid.
  auto wait = std::chrono::duration<double>(-tokens_ / qps_);
  // At 50 qps, -1 token waits 20 ms and -2 waits 40 ms.
  return now + std::chrono::duration_cast<util::Clock::duration>(wait);
}

}  // namespace quarnctl::kube
