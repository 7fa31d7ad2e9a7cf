/*
 * Turns the state of a Flux object into annotations to write and writes them in the background.
 * The mark functions only compute a map from an object's annotations; nothing reaches the cluster
 * until such a map is passed to AnnotationWriter. There enqueue merges it into the object's entry
 * in pending_ and puts the name in order_, and a worker later takes the whole entry out and calls
 * the write function without the lock. One mutex guards both containers, the counters and the stop
 * flags. The destructor does not flush the queue, so drain must come first if waiting writes
 * matter.
 */
#include "informer/reconcile.h"

#include <algorithm>

#include <fmt/format.h>

#include "flux/flux_reading.h"
#include "util/local_time.h"

namespace quarnctl::informer {

bool Reconcilable(const graph::TreeNode& node) {
  auto object = node.GetObject();
  if (object->Ready() || object->Suspended()) return false;
  for (const auto& dep : node.GetDependencies()) {
    if (!dep->ReadyWithDependencies()) return false;
  }
  return true;
}

std::string getReconcileID(const flux::FluxObject& object, std::string_view runIdentifier) {
  // Generation 3 in run "abc" gives ".3.abc". A new generation thus gets marks of its own, and the
  // leading dot joins the identifier to the annotation prefix.
  return fmt::format(".{}.{}", object.GetGeneration(), runIdentifier);
}

std::optional<Annotations> startedAnnotations(const flux::FluxObject& object, std::string_view runIdentifier,
                                              bool reconcileDependents, const std::string& now) {
  std::string key = std::string(flux::kReconcileStartedAtPrefix) + getReconcileID(object, runIdentifier);
  // This also guards the requests below: once the object carries the mark, a repeated call returns
  // before it can ask for another reconciliation. An empty value counts as absent.
  if (!object.GetAnnotationValue(key).empty()) return std::nullopt;
  Annotations out{{key, now}};
  if (reconcileDependents && flux::answersReconcileRequests(object)) {
    out[std::string(flux::kRequestedAtAnnotation)] = now;
    if (object.GetFluxKind() == flux::FluxKind::HelmRelease) {
      // A release whose install or upgrade failed is not retried by a plain
      // request: it is forced.
      const flux::Condition* ready = flux::readyCondition(object);
      if (ready != nullptr && (ready->reason == "InstallFailed" || ready->reason == "UpgradeFailed")) {
        // Flux honours forceAt only when its value equals that of requestedAt, so both take the
        // same `now`.
        out[std::string(kForceAtAnnotation)] = now;
      }
    }
  }
  return out;
}

std::optional<Annotations> completedAnnotations(const flux::FluxObject& object, std::string_view runIdentifier,
                                                const std::string& now) {
  std::string id = getReconcileID(object, runIdentifier);
  if (object.GetAnnotationValue(std::string(flux::kReconcileStartedAtPrefix) + id).empty()) {
    return std::nullopt;
  }
  std::string completed = std::string(flux::kReconcileCompletedAtPrefix) + id;
  if (!object.GetAnnotationValue(completed).empty()) return std::nullopt;
  return Annotations{{completed, now}};
}

void cleanOldReconcileAnnotations(Annotations& annotations) {
  constexpr size_t kKeep = 10;
  // Taken as UTC instants: any consistent reading orders the marks.
  flux::sortableAnnotations marks = flux::collectDatedAnnotations(annotations, "quarnctl/", util::parseUTCTimestamp);
  if (marks.size() <= kKeep) return;
  flux::sortByDate(marks);
  // With 12 marks the two at the front, the oldest, are erased.
  for (size_t i = 0; i < marks.size() - kKeep; ++i) annotations.erase(marks[i].name);
}

std::string forbiddenWriteWarning(std::string_view resource, std::string_view ns) {
  return fmt::format(
      "Warning: no permission to patch {} in namespace \"{}\": reconcile marks and reconcile requests are off "
      "for the rest of this run",
      resource, ns);
}

AnnotationWriter::AnnotationWriter(util::ContextPtr ctx, WriteFn write, int workers)
    : ctx_(std::move(ctx)), write_(std::move(write)) {
  // Threads start in the body, when the mutex, the conditions and the flags that work() uses are
  // all constructed.
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

AnnotationWriter::~AnnotationWriter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so that a worker between testing its condition and falling asleep cannot
    // miss the wakeup.
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void AnnotationWriter::enqueue(const std::string& qualifiedName, const Annotations& annotations, WriteLife life) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    auto [it, inserted] = pending_.try_emplace(qualifiedName);
    // A name withdrawn and queued again may stand here twice: the first turn takes the entry and
    // the second finds none.
    if (inserted) order_.push_back(qualifiedName);
    Pending& p = it->second;
    for (const auto& [k, v] : annotations) {
      if (life == WriteLife::Always) {
        // A key lives in one of the two maps, never in both; work() relies on this when it merges
        // them.
        p.untilReady.erase(k);
        p.always[k] = v;
      } else if (auto kept = p.always.find(k); kept != p.always.end()) {
        kept->second = v;
      } else {
        p.untilReady[k] = v;
      }
    }
  }
  cv_.notify_one();
}

void AnnotationWriter::withdrawUntilReady(const std::string& qualifiedName) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(qualifiedName);
  if (it == pending_.end()) return;
  // A write a worker has already taken is no longer in pending_ and goes ahead.
  it->second.untilReady.clear();
  if (it->second.always.empty()) pending_.erase(it);
}

bool AnnotationWriter::stopWrites() {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  stopped_ = true;
  order_.clear();
  pending_.clear();
  // With writes still running, the last worker to finish sends this signal instead.
  if (running_ == 0) idle_.notify_all();
  return true;
}

void AnnotationWriter::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return idle(); });
}

bool AnnotationWriter::drain(std::chrono::steady_clock::duration grace, std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    const uint64_t writtenBefore = written_;
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = std::min(start + grace, deadline);
    if (idle_.wait_until(lock, until, [&] { return idle(); })) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    // At the pace of this wait, would what is left be done by the deadline?
    const double written = static_cast<double>(written_ - writtenBefore);
    const double left = static_cast<double>(pending_.size()) + running_;
    // The pace test, multiplied out to avoid a division. If 10 writes took 2 s and 28 s remain,
    // 140 left still pass (280 against 280) and 141 do not. No write at all in the wait means
    // giving up, unless only withdrawn names are left.
    if (written * std::chrono::duration<double>(deadline - now).count() <
        left * std::chrono::duration<double>(now - start).count()) {
      return false;
    }
  }
}

void AnnotationWriter::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !order_.empty(); });
    if (stopping_) return;
    std::string name = std::move(order_.front());
    order_.pop_front();
    auto it = pending_.find(name);
    if (it != pending_.end()) {
      Annotations annotations = std::move(it->second.untilReady);
      annotations.merge(it->second.always);
      pending_.erase(it);
      ++running_;
      // Released for the write, so that others can queue meanwhile and the write function may
      // itself call stopWrites.
      lock.unlock();
      // After the context ends, entries are skipped but still counted, so the queue empties
      // quickly and waiters are released.
      if (!ctx_->done()) write_(name, annotations);
      lock.lock();
      --running_;
      ++written_;
    }
    // Checked for withdrawn names too, as one of them may be the last thing in the queue.
    if (idle()) idle_.notify_all();
  }
}

}  // namespace quarnctl::informer
