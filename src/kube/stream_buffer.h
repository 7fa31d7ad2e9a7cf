// Bytes of a response body handed from the transport thread to a reader
// thread that decodes them as they arrive.
//
// Bounded: once it holds `limit` bytes it is full (Request::full), the
// transport pauses the transfer instead of piling up bytes the reader has not
// parsed yet, and the reader's next take() makes room and wakes the transport
// (`onRoom`). It holds at most `limit` bytes plus the chunk that filled it.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "util/waitable.h"

namespace quarnctl::kube {

class StreamBuffer : public util::Waitable {
 public:
  // Large enough that the transport rarely waits for a reader that keeps up,
  // small against the tens of megabytes a large listing streams: a reader
  // holds up to twice this per stream (what it decodes, what comes meanwhile),
  // and a watch runs six streams at once.
  static constexpr size_t kDefaultLimit = size_t(256) << 10;

  explicit StreamBuffer(size_t limit = kDefaultLimit, std::function<void()> onRoom = nullptr)
      : limit_(limit), onRoom_(std::move(onRoom)) {}

  void append(std::string_view chunk) {
    {
      std::lock_guard lock(mutex_);
      data_.append(chunk);
    }
    notifyWaiters();
  }
  bool full() const {
    std::lock_guard lock(mutex_);
    return data_.size() >= limit_;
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
  // Takes what arrived into `out`, whose content is dropped and whose memory
  // the buffer keeps for what comes next: a reader that takes this way makes
  // two buffers serve a whole stream, with no allocation per take. `done`
  // tells whether the body has ended.
  void take(std::string& out, bool& done) {
    out.clear();
    bool wasFull;
    {
      std::lock_guard lock(mutex_);
      done = done_;
      unseenResponse_ = false;
      wasFull = data_.size() >= limit_;
      std::swap(out, data_);
    }
    if (wasFull && onRoom_) onRoom_();
  }
  bool responded() const {
    std::lock_guard lock(mutex_);
    return responded_;
  }

 private:
  const size_t limit_;
  const std::function<void()> onRoom_;
  mutable std::mutex mutex_;
  std::string data_;
  bool done_ = false;
  bool responded_ = false;
  bool unseenResponse_ = false;  // respond() came after the last take()
};

}  // namespace quarnctl::kube
