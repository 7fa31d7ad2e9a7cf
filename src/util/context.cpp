/*
 * Builds a tree of contexts in which cancellation runs from parent to children, while deadlines
 * are copied down when a child is made. Parents hold children weakly and children hold parents
 * strongly, so there is no ownership cycle. A passed deadline sets no flag: done and err compare
 * it with the clock at each call.
 */
#include "util/context.h"

#include <algorithm>

#include "util/deadline.h"

namespace quarnctl::util {

ContextPtr Context::background() { return std::make_shared<Context>(Private{}, std::nullopt); }

ContextPtr Context::child(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  // The earlier deadline wins, so a child never outlasts its parent's deadline.
  if (parent && parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) {
    deadline = parent->deadline_;
  }
  auto ctx = std::make_shared<Context>(Private{}, deadline);
  ctx->parent_ = parent;
  if (parent) {
    // The check and the registration share one lock with cancelWith. Otherwise a cancellation in
    // between would miss the new child.
    std::unique_lock lock(parent->mutex_);
    if (parent->cancelled_) {
      ErrorKind reason = parent->reason_;
      lock.unlock();
      ctx->cancelWith(reason);
    } else {
      // Forget children that are gone so that long-lived parents stay small.
      std::erase_if(parent->children_, [](const auto& w) { return w.expired(); });
      parent->children_.push_back(ctx);
    }
  }
  return ctx;
}

ContextPtr Context::withCancel(const ContextPtr& parent) { return child(parent, std::nullopt); }

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return child(parent, deadline);
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return child(parent, Clock::now() + timeout);
}

void Context::cancel() { cancelWith(ErrorKind::Canceled); }

void Context::cancelWith(ErrorKind reason) {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    // A deadline that already passed stays the reason.
    reason_ = (deadline_ && Clock::now() >= *deadline_) ? ErrorKind::DeadlineExceeded : reason;
    cancelled_ = true;
    // Taking the list out under the lock lets the waiters and children be notified after it is
    // released.
    children.swap(children_);
  }
  notifyWaiters();
  for (auto& w : children) {
    // Each child weighs the reason against its own deadline, which is no later than this one's.
    if (auto c = w.lock()) c->cancelWith(reason);
  }
}

bool Context::done() const { return cancelled_.load() || (deadline_ && Clock::now() >= *deadline_); }

bool Context::deadlineExceeded() const {
  auto e = err();
  return e && e->kind() == ErrorKind::DeadlineExceeded;
}

std::optional<Error> Context::err() const {
  if (cancelled_.load()) {
    std::lock_guard lock(mutex_);
    if (reason_ == ErrorKind::DeadlineExceeded) {
      return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
    }
    return Error("context canceled", ErrorKind::Canceled);
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  }
  return std::nullopt;
}

bool Context::sleepFor(Clock::duration d) const {
  Deadline until(Clock::now() + d);
  // The extra done() check covers a context that has ended by the time the sleep is over.
  return select({&until, this}) == 0 && !done();
}

}  // namespace quarnctl::util
