// How the emulator serves reads, so that it can play API servers of other
// generations and sizes:
//  - a list at resourceVersion 0 is answered from the "watch cache", whole,
//    whatever its limit (as an API server does); without a version it is a
//    consistent read from "etcd", paged by its limit, each page costing a
//    round trip plus a little per object;
//  - a watch with sendInitialEvents streams the current objects, then a
//    bookmark annotated k8s.io/initial-events-end ("watch-list"); an older
//    server ignores those parameters or refuses them.
#pragma once

#include <chrono>
#include <mutex>

namespace quarnctl::testcluster {

enum class WatchListSupport { Supported, Ignored, Refused };

struct ReadPaths {
  bool watchCache = true;
  std::chrono::microseconds etcdLatency{2000};   // per page of a consistent read
  std::chrono::nanoseconds etcdPerObject{1000};  // per object in such a page
  WatchListSupport watchList = WatchListSupport::Supported;
};

// The settings as the server reads them, changeable while it serves.
class ReadPathSettings {
 public:
  explicit ReadPathSettings(ReadPaths paths = {}) : paths_(paths) {}
  ReadPaths get() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  void set(ReadPaths paths) {
    std::lock_guard lock(mutex_);
    paths_ = paths;
  }

 private:
  mutable std::mutex mutex_;
  ReadPaths paths_;
};

}  // namespace quarnctl::testcluster
