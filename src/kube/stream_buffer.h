// Bytes of a response body handed from the transport thread to a reader
// thread that decodes them as they arrive.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "util/waitable.h"

namespace quarnctl::kube {

class StreamBuffer : public util::Waitable {
 public:
  void append(std::string_view chunk) {
    {
      std::lock_guard lock(mutex_);
      data_.append(chunk);
    }
    notifyWaiters();
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    notifyWaiters();
  }
  bool ready() const override {
    std::lock_guard lock(mutex_);
    return !data_.empty() || done_;
  }
  // Takes what arrived; `done` tells whether the body has ended.
  std::string take(bool& done) {
    std::lock_guard lock(mutex_);
    done = done_;
    return std::exchange(data_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::string data_;
  bool done_ = false;
};

}  // namespace quarnctl::kube
