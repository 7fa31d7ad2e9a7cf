// The server's worker threads, started as connections need them rather than
// all at once: an idle test cluster holds as many threads as it ever served
// at once, not its limit (hundreds, each costly under ThreadSanitizer).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace quarnctl::testcluster {

class GrowingThreadPool : public httplib::TaskQueue {
 public:
  explicit GrowingThreadPool(size_t maxThreads) : max_(maxThreads) {}
  ~GrowingThreadPool() override { shutdown(); }

  // Runs fn on an idle thread, on a new one while under the limit, or once a
  // thread is free.
  void enqueue(std::function<void()> fn) override;
  // Lets the queued work finish and joins every thread.
  void shutdown() override;

 private:
  void work();

  const size_t max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;  // threads waiting for a job, woken or not
  bool shutdown_ = false;
};

}  // namespace quarnctl::testcluster
