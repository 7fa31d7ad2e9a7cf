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
  // The response's headers are in: the server has answered.
  void respond() {
    {
      std::lock_guard lock(mutex_);
      responded_ = unseenResponse_ = true;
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
    return !data_.empty() || done_ || unseenResponse_;
  }
  // Takes what arrived; `done` tells whether the body has ended.
  std::string take(bool& done) {
    std::lock_guard lock(mutex_);
    done = done_;
    unseenResponse_ = false;
    return std::exchange(data_, {});
  }
  bool responded() const {
    std::lock_guard lock(mutex_);
    return responded_;
  }

 private:
  mutable std::mutex mutex_;
  std::string data_;
  bool done_ = false;
  bool responded_ = false;
  bool unseenResponse_ = false;  // respond() came after the last take()
};

}  // namespace quarnctl::kube
