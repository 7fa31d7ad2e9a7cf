// A periodic tick source that holds at most one pending tick: a reader that
// falls behind skips ticks instead of receiving a burst. It needs no thread:
// ticks are computed from the clock when the reader looks.
#pragma once

#include <mutex>

#include "util/waitable.h"

namespace quarnctl::util {

class Ticker : public Waitable {
 public:
  explicit Ticker(Clock::duration period);

  // Takes the pending tick, if any.
  bool tryReceive();
  void stop();

  bool ready() const override;
  std::optional<Clock::time_point> readyAt() const override;

 private:
  const Clock::duration period_;
  mutable std::mutex mutex_;
  Clock::time_point next_;
  bool stopped_ = false;
};

}  // namespace quarnctl::util
