/*
 * Holds the faults a test has armed until request handling asks for them. The take methods use up
 * what they return, so those faults hit a limited number of requests, while latency and warnings
 * last until they are set again. One mutex guards this state, and results are returned by value,
 * so callers hold nothing that points into it.
 */
#include "testcluster/faults.h"

namespace quarnctl::testcluster {

void Faults::addFailure(FailureRule rule) {
  // takeFailure hands a rule out before counting it down, so one with count 0 would still fail a
  // request.
  if (rule.count <= 0) return;
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(rule));
}

std::optional<FailureRule> Faults::takeFailure(std::string_view method, std::string_view path, std::string_view query) {
  std::lock_guard lock(mutex_);
  // Rules are tried in the order they were added, and the first match is the only one used up.
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    // Finding an empty string succeeds at position 0, so an empty filter matches every path.
    if (path.find(it->pathContains) == std::string_view::npos) continue;
    if (query.find(it->queryContains) == std::string_view::npos) continue;
    // Copied before the erase, which invalidates `it`. A rule with count 2 is returned twice and
    // erased the second time.
    FailureRule taken = *it;
    if (--it->count <= 0) failures_.erase(it);
    return taken;
  }
  return std::nullopt;
}

void Faults::clearFailures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void Faults::setLatency(std::chrono::milliseconds latency, std::string pathContains) {
  std::lock_guard lock(mutex_);
  // There is one latency setting; a new call replaces the earlier delay and its path.
  latency_ = latency;
  latencyPath_ = std::move(pathContains);
}

std::chrono::milliseconds Faults::latency(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return path.find(latencyPath_) == std::string_view::npos ? std::chrono::milliseconds(0) : latency_;
}

void Faults::setWarnings(std::vector<std::string> warnings) {
  std::lock_guard lock(mutex_);
  warnings_ = std::move(warnings);
}

std::vector<std::string> Faults::warnings() const {
  std::lock_guard lock(mutex_);
  return warnings_;
}

void Faults::resetConnections(int count) {
  std::lock_guard lock(mutex_);
  // Replaces the remaining number and does not add to it, so 0 cancels pending resets.
  resets_ = count;
}

bool Faults::takeReset() {
  std::lock_guard lock(mutex_);
  if (resets_ <= 0) return false;
  --resets_;
  return true;
}

void Faults::cutInitialEvents(int streams, size_t afterEvents) {
  std::lock_guard lock(mutex_);
  cutStreams_ = streams;
  cutAfter_ = afterEvents;
}

std::optional<size_t> Faults::takeInitialEventsCut() {
  std::lock_guard lock(mutex_);
  if (cutStreams_ <= 0) return std::nullopt;
  --cutStreams_;
  return cutAfter_;
}

std::vector<std::string> Faults::take(std::vector<Injection>& injections, std::string_view path) {
  // The caller must hold mutex_. One call takes a single injection, the oldest that matches.
  for (auto it = injections.begin(); it != injections.end(); ++it) {
    if (path.find(it->pathContains) == std::string_view::npos) continue;
    auto texts = std::move(it->texts);
    injections.erase(it);
    return texts;
  }
  return {};
}

void Faults::injectWatchLines(std::string pathContains, std::vector<std::string> lines) {
  std::lock_guard lock(mutex_);
  watchLines_.push_back({std::move(pathContains), std::move(lines)});
}

std::vector<std::string> Faults::takeWatchLines(std::string_view path) {
  std::lock_guard lock(mutex_);
  return take(watchLines_, path);
}

void Faults::injectListItems(std::string pathContains, std::vector<std::string> items) {
  std::lock_guard lock(mutex_);
  listItems_.push_back({std::move(pathContains), std::move(items)});
}

std::vector<std::string> Faults::takeListItems(std::string_view path) {
  std::lock_guard lock(mutex_);
  return take(listItems_, path);
}

}  // namespace quarnctl::testcluster
