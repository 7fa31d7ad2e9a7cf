// Cancellation with an optional deadline, like Go's context: a context ends
// when it is cancelled, when its deadline passes, or when its parent ends, and
// tells afterwards which of the two reasons it was.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/error.h"
#include "util/waitable.h"

namespace quarnctl::util {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public Waitable, public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static ContextPtr background();
  static ContextPtr withCancel(const ContextPtr& parent);
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

  // Ends this context and its children with ErrorKind::Canceled.
  void cancel();
  bool done() const;
  // Canceled or DeadlineExceeded once done; nullopt while running.
  std::optional<Error> err() const;
  bool deadlineExceeded() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Sleeps for the duration; returns false when the context ended first.
  bool sleepFor(Clock::duration d) const;

  bool ready() const override { return done(); }
  std::optional<Clock::time_point> readyAt() const override { return deadline_; }

  // Public for make_shared; use the factories above.
  struct Private {};
  Context(Private, std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

 private:
  void cancelWith(ErrorKind reason);
  static ContextPtr child(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  const std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  ErrorKind reason_ = ErrorKind::Canceled;
  std::vector<std::weak_ptr<Context>> children_;
  // Children keep their parent alive so that a chain of contexts held only by
  // its last link still propagates cancellation.
  ContextPtr parent_;
};

}  // namespace quarnctl::util
