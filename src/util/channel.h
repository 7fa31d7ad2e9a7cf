// A bounded queue for handing values between threads. Producers never block:
// trySend fails on a full queue and the caller logs the drop. Consumers wait
// on it together with other sources through select().
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "util/context.h"
#include "util/waitable.h"

namespace quarnctl::util {

template <class T>
class Channel : public Waitable {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Queues the value unless the queue is full; never blocks.
  bool trySend(T value) {
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    notifyWaiters();
    return true;
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  // Waits for a value; nullopt when the context ends first.
  std::optional<T> receive(const Context& ctx) {
    for (;;) {
      if (auto v = tryReceive()) return v;
      if (select({this, &ctx}) == 1) return std::nullopt;
    }
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

  bool ready() const override {
    std::lock_guard lock(mutex_);
    return !items_.empty();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
};

}  // namespace quarnctl::util
