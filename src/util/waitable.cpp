/*
 * Blocks a thread on several sources at once: select() registers one Waiter from its own stack
 * with each source, notifyWaiters() wakes it, and the loop then looks again for a ready source.
 * The waiter has to be unsubscribed before select() returns, since the sources hold bare pointers
 * to it.
 */
#include "util/waitable.h"

#include <algorithm>
#include <random>

namespace quarnctl::util {

void Waiter::notify() {
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
  }
  cv_.notify_one();
}

void Waiter::waitUntil(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  if (deadline) {
    cv_.wait_until(lock, *deadline, [&] { return notified_; });
  } else {
    cv_.wait(lock, [&] { return notified_; });
  }
  // Cleared under the lock, so a notification that arrives before the next wait is kept and ends
  // that wait at once.
  notified_ = false;
}

void Waitable::subscribe(Waiter* waiter) const {
  std::lock_guard lock(waitersMutex_);
  waiters_.push_back(waiter);
}

void Waitable::unsubscribe(Waiter* waiter) const {
  std::lock_guard lock(waitersMutex_);
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) waiters_.erase(it);
}

void Waitable::notifyWaiters() const {
  std::lock_guard lock(waitersMutex_);
  for (Waiter* w : waiters_) w->notify();
}

namespace {
size_t randomIndex(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

std::optional<size_t> pickReady(std::initializer_list<const Waitable*> sources) {
  size_t n = sources.size();
  size_t start = randomIndex(n);
  for (size_t k = 0; k < n; ++k) {
    // With three sources and start 2 the order is 2, 0, 1.
    size_t i = (start + k) % n;
    if (sources.begin()[i]->ready()) return i;
  }
  return std::nullopt;
}
}  // namespace

size_t select(std::initializer_list<const Waitable*> sources) {
  if (auto i = pickReady(sources)) return *i;
  Waiter waiter;
  for (const Waitable* s : sources) s->subscribe(&waiter);
  size_t result = 0;
  for (;;) {
    // Looking again after subscribing catches a source that became ready between the first look
    // and the subscription, when its notification had no waiter to reach.
    if (auto i = pickReady(sources)) {
      result = *i;
      break;
    }
    std::optional<Clock::time_point> wake;
    for (const Waitable* s : sources) {
      if (auto at = s->readyAt(); at && (!wake || *at < *wake)) wake = at;
    }
    waiter.waitUntil(wake);
  }
  for (const Waitable* s : sources) s->unsubscribe(&waiter);
  return result;
}

}  // namespace quarnctl::util
