// Faults a test can switch on while the emulator serves: forced failures,
// latency, trickling watch streams, warnings, and how too-old watches fail.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnctl::testcluster {

// The next `count` requests whose path contains `pathContains` (every path
// when empty) and whose method is `method` (any when empty) fail with
// `status` and a Status body.
struct FailureRule {
  int count = 1;
  int status = 500;
  std::string pathContains;
  std::string method;
};

class Faults {
 public:
  void addFailure(FailureRule rule);
  // Consumes one matching failure; its status, or nullopt.
  std::optional<int> takeFailure(std::string_view method, std::string_view path);

  void setLatency(std::chrono::milliseconds latency) { latencyMs_ = latency.count(); }
  std::chrono::milliseconds latency() const { return std::chrono::milliseconds(latencyMs_.load()); }
  void setTrickle(bool on) { trickle_ = on; }
  bool trickle() const { return trickle_; }
  void setGoneAsResponse(bool on) { goneAsResponse_ = on; }
  bool goneAsResponse() const { return goneAsResponse_; }
  void setWarnings(std::vector<std::string> warnings);
  std::vector<std::string> warnings() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FailureRule> failures_;
  std::vector<std::string> warnings_;
  std::atomic<int64_t> latencyMs_{0};
  std::atomic<bool> trickle_{false};
  std::atomic<bool> goneAsResponse_{false};
};

}  // namespace quarnctl::testcluster
