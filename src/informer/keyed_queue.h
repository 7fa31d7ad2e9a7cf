// A queue of changes that never drops one and never makes its sender wait:
// it holds at most the latest pending change per key, as client-go's delta
// FIFO does, so its size is bounded by the number of objects, not by how far
// the consumer lags behind. A deletion is kept apart from a later addition of
// the same key, so that a recreated object is first removed, then added.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/context.h"
#include "util/waitable.h"

namespace quarnctl::informer {

// Event: movable, with a `bool deleted` member.
template <class Event>
class KeyedQueue : public util::Waitable {
 public:
  // Queues the change of `key`, replacing a pending change of the same key
  // unless that one is a deletion and this one is not.
  void push(const std::string& key, Event event) {
    {
      std::lock_guard lock(mutex_);
      std::deque<Event>& pending = pending_[key];
      if (!pending.empty() && !(pending.back().deleted && !event.deleted)) {
        pending.back() = std::move(event);
        return;
      }
      pending.push_back(std::move(event));
      order_.push_back(key);
    }
    notifyWaiters();
  }

  std::optional<Event> tryReceive() {
    std::lock_guard lock(mutex_);
    if (order_.empty()) return std::nullopt;
    auto it = pending_.find(order_.front());
    order_.pop_front();
    Event event = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) pending_.erase(it);
    return event;
  }

  // Waits for a change; nullopt when the context ends first.
  std::optional<Event> receive(const util::Context& ctx) {
    for (;;) {
      if (auto e = tryReceive()) return e;
      if (util::select({this, &ctx}) == 1) return std::nullopt;
    }
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

  bool ready() const override { return size() > 0; }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> order_;  // one key per pending change, oldest first
  std::unordered_map<std::string, std::deque<Event>> pending_;
};

}  // namespace quarnctl::informer
