/*
 * Computes due ticks from the clock under a mutex, so that taking a tick, asking for one and
 * stopping may come from different threads.
 */
#include "util/ticker.h"

namespace quarnctl::util {

Ticker::Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

bool Ticker::tryReceive() {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  if (stopped_ || now < next_) return false;
  // Skip every tick that fell due while nobody looked.
  auto missed = (now - next_) / period_;
  // With a 10 s period and a look 25 s late, missed is 2 and next_ moves by 30 s, which lands 5 s
  // ahead.
  next_ += period_ * (missed + 1);
  return true;
}

void Ticker::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

bool Ticker::ready() const {
  std::lock_guard lock(mutex_);
  return !stopped_ && Clock::now() >= next_;
}

std::optional<Clock::time_point> Ticker::readyAt() const {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::nullopt;
  return next_;
}

}  // namespace quarnctl::util
