#pragma once

#include <atomic>
#include <thread>

namespace quarnctl::util {

// A one-byte lock for a few instructions of work under very little
// contention, such as swapping a pointer. std::atomic<std::shared_ptr> does
// the same in libstdc++ but releases its lock with a relaxed store, which
// leaves ThreadSanitizer blind to the ordering; this one acquires and
// releases in the open.
class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace quarnctl::util
