/*
 * Runs queued jobs on threads that are started when the backlog outgrows the waiting ones, with
 * the queue and the idle count guarded by one mutex.
 */
#include "testcluster/growing_thread_pool.h"

namespace quarnctl::testcluster {

void GrowingThreadPool::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (shutdown_) return;
  jobs_.push_back(std::move(fn));
  // A woken thread counts as idle until it runs: with one waiting, a second quick job sees 1 < 2
  // and starts a thread.
  if (idle_ < jobs_.size() && threads_.size() < max_) {
    threads_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
}

void GrowingThreadPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shutdown_) return;
    shutdown_ = true;
  }
  wake_.notify_all();
  // No thread is added once shutdown_ is set.
  for (auto& t : threads_) t.join();
}

void GrowingThreadPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
    --idle_;
    if (jobs_.empty()) return;  // shut down, nothing left to do
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    // The job runs unlocked, so others can enqueue meanwhile.
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace quarnctl::testcluster
