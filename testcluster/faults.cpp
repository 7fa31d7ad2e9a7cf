#include "testcluster/faults.h"

namespace quarnctl::testcluster {

void Faults::addFailure(FailureRule rule) {
  if (rule.count <= 0) return;
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(rule));
}

std::optional<int> Faults::takeFailure(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (path.find(it->pathContains) == std::string_view::npos) continue;
    int status = it->status;
    if (--it->count <= 0) failures_.erase(it);
    return status;
  }
  return std::nullopt;
}

void Faults::setWarnings(std::vector<std::string> warnings) {
  std::lock_guard lock(mutex_);
  warnings_ = std::move(warnings);
}

std::vector<std::string> Faults::warnings() const {
  std::lock_guard lock(mutex_);
  return warnings_;
}

}  // namespace quarnctl::testcluster
