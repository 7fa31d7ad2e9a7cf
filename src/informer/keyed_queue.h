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
#include <vector>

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
      auto& entry = *pending_.try_emplace(key).first;
      Pending& pending = entry.second;
      if (!pending.empty() && !(pending.back().deleted && !event.deleted)) {
        pending.back() = std::move(event);
        return;
      }
      pending.push_back(std::move(event));
      order_.push_back(&entry);
    }
    notifyWaiters();
  }

  std::optional<Event> tryReceive() {
    std::lock_guard lock(mutex_);
    if (order_.empty()) return std::nullopt;
    Entry* entry = order_.front();
    order_.pop_front();
    Pending& pending = entry->second;
    Event event = std::move(pending.front());
    pending.erase(pending.begin());
    if (pending.empty()) pending_.erase(pending_.find(entry->first));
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
  // Nearly always one change per key, at times a deletion and what came
  // after it: a vector, where a deque would allocate half a kilobyte per key.
  using Pending = std::vector<Event>;
  using Entry = std::pair<const std::string, Pending>;

  mutable std::mutex mutex_;
  // One entry per pending change, oldest first. Entries of an unordered_map
  // stay where they are when it grows, and one leaves the map only with its
  // last pending change.
  std::deque<Entry*> order_;
  std::unordered_map<std::string, Pending> pending_;
};

}  // namespace quarnctl::informer
