// A bounded queue for handing values between threads. trySend fails on a
// full queue and the caller logs the drop; send waits for room as long as a
// context lasts. Consumers wait on it together with other sources through
// select().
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
  explicit Channel(size_t capacity) : capacity_(capacity), room_(*this) {}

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

  // Queues the value, waiting for room while the queue is full; false (the
  // value dropped) when the context ends first. With a context that has
  // ended already it is a trySend.
  bool send(T value, const Context& ctx) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          break;
        }
      }
      if (select({&room_, &ctx}) == 1) return false;
    }
    notifyWaiters();
    return true;
  }

  std::optional<T> tryReceive() {
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      value = std::move(items_.front());
      items_.pop_front();
    }
    room_.notify();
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
  // Ready while the queue has room: what a waiting send selects on.
  class Room : public Waitable {
   public:
    explicit Room(const Channel& channel) : channel_(channel) {}
    bool ready() const override { return channel_.size() < channel_.capacity_; }
    void notify() const { notifyWaiters(); }

   private:
    const Channel& channel_;
  };

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  Room room_;
};

}  // namespace quarnctl::util
