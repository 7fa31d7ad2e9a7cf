// Faults a test can switch on while the emulator serves: forced failures,
// latency, trickling, hung or cut watch streams, raw data slipped into
// responses, warnings, and how too-old watches fail.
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
// when empty), whose query contains `queryContains` and whose method is
// `method` (any when empty) fail with `status` and a Status body; with a
// `Retry-After: <retryAfterSeconds>` header when it is positive, as an API
// server's 429 and 503 answers carry.
struct FailureRule {
  int count = 1;
  int status = 500;
  std::string pathContains;
  std::string method;
  std::string queryContains;
  int retryAfterSeconds = 0;
  // The Status message; "injected failure with status <status>" when empty.
  std::string message;
};

class Faults {
 public:
  void addFailure(FailureRule rule);
  // Consumes one matching failure, or nullopt.
  std::optional<FailureRule> takeFailure(std::string_view method, std::string_view path, std::string_view query);
  void clearFailures();

  // Every request whose path contains `pathContains` (every request when
  // empty) waits this long before it is served.
  void setLatency(std::chrono::milliseconds latency, std::string pathContains = "");
  std::chrono::milliseconds latency(std::string_view path) const;
  void setTrickle(bool on) { trickle_ = on; }
  bool trickle() const { return trickle_; }
  void setGoneAsResponse(bool on) { goneAsResponse_ = on; }
  bool goneAsResponse() const { return goneAsResponse_; }
  void setWarnings(std::vector<std::string> warnings);
  std::vector<std::string> warnings() const;

  // Watch streams started while on send nothing and never end, like a hung
  // server; they end only when the client hangs up, closeWatches() drops
  // them or the server stops.
  void setStallWatches(bool on) { stallWatches_ = on; }
  bool stallWatches() const { return stallWatches_; }
  // The next `streams` watch-list streams are cut (the connection dropped)
  // after `afterEvents` of their initial events.
  void cutInitialEvents(int streams, size_t afterEvents);
  // How many initial events the next watch-list stream sends before it is
  // cut (consumed), or nullopt.
  std::optional<size_t> takeInitialEventsCut();

  // The next `count` responses are cut after their first bytes and their
  // connection dropped, as when a proxy or the network resets it.
  void resetConnections(int count);
  bool takeReset();

  // Raw text the next watch stream / list whose path contains `pathContains`
  // sends first: whole event lines, or items appended to the list's items.
  // For misbehaving-server tests; consumed once.
  void injectWatchLines(std::string pathContains, std::vector<std::string> lines);
  std::vector<std::string> takeWatchLines(std::string_view path);
  void injectListItems(std::string pathContains, std::vector<std::string> items);
  std::vector<std::string> takeListItems(std::string_view path);

 private:
  struct Injection {
    std::string pathContains;
    std::vector<std::string> texts;
  };
  static std::vector<std::string> take(std::vector<Injection>& injections, std::string_view path);

  mutable std::mutex mutex_;
  std::vector<FailureRule> failures_;
  std::vector<std::string> warnings_;
  std::chrono::milliseconds latency_{0};
  std::string latencyPath_;
  int resets_ = 0;
  int cutStreams_ = 0;
  size_t cutAfter_ = 0;
  std::vector<Injection> watchLines_;
  std::vector<Injection> listItems_;
  std::atomic<bool> trickle_{false};
  std::atomic<bool> goneAsResponse_{false};
  std::atomic<bool> stallWatches_{false};
};

}  // namespace quarnctl::testcluster
