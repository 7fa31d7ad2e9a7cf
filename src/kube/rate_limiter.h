// A token bucket that hands out start times instead of blocking, so that the
// transport thread can hold a request back until its turn.
#pragma once

#include <mutex>

#include "util/waitable.h"

namespace quarnctl::kube {

class RateLimiter {
 public:
  // qps or burst negative: no limit.
  RateLimiter(float qps, int burst);
  // When the next request may start (now when a token is free). Each call
  // takes one token, possibly from the future.
  util::Clock::time_point reserve();
  bool unlimited() const { return unlimited_; }

 private:
  bool unlimited_;
  double qps_;
  double burst_;
  std::mutex mutex_;
  double tokens_;
  util::Clock::time_point last_;
};

}  // namespace quarnctl::kube
