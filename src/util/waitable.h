// Sources that a thread can wait on together: channels, tickers and contexts.
// select() blocks until one of several sources is ready, with no priority
// between them, so that wait loops never hand-roll condition variables.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace quarnctl::util {

using Clock = std::chrono::steady_clock;

// The wake-up handle that select() registers with every source it waits on.
class Waiter {
 public:
  void notify();
  // Waits until notified (since the last wait) or until the deadline.
  void waitUntil(std::optional<Clock::time_point> deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool notified_ = false;
};

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // True when taking from the source now would not block.
  virtual bool ready() const = 0;
  // For sources that become ready with time (tickers, deadlines): when.
  virtual std::optional<Clock::time_point> readyAt() const { return std::nullopt; }

  void subscribe(Waiter* waiter) const;
  void unsubscribe(Waiter* waiter) const;

 protected:
  // Sources call this after every change that may make them ready.
  void notifyWaiters() const;

 private:
  mutable std::mutex waitersMutex_;
  mutable std::vector<Waiter*> waiters_;
};

// Blocks until at least one source is ready and returns the index of a ready
// one, picked at random among those ready at that moment. The caller then takes
// from that source; with a single consumer per source the take succeeds.
size_t select(std::initializer_list<const Waitable*> sources);

}  // namespace quarnctl::util
