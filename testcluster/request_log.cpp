#include "testcluster/request_log.h"

#include <strings.h>

namespace quarnctl::testcluster {

std::string RequestRecord::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

void RequestLog::add(RequestRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
  while (records_.size() > capacity_) records_.pop_front();
}

std::vector<RequestRecord> RequestLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::string redactAuthorization(std::string_view value) {
  auto space = value.find(' ');
  if (space == std::string_view::npos) return "<redacted>";
  return std::string(value.substr(0, space)) + " <redacted>";
}

}  // namespace quarnctl::testcluster
