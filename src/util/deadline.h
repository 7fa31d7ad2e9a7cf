// A point in time as a source for select(): ready once the time has come, so
// that a wait can end on a deadline or on whichever other source is first.
#pragma once

#include "util/waitable.h"

namespace quarnctl::util {

class Deadline : public Waitable {
 public:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  bool ready() const override { return Clock::now() >= at_; }
  std::optional<Clock::time_point> readyAt() const override { return at_; }

 private:
  Clock::time_point at_;
};

}  // namespace quarnctl::util
