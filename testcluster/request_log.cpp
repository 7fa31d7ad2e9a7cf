/*
 * Keeps the latest request records in a bounded queue behind a mutex, and reduces Authorization
 * values to short descriptions. Readers get a copy from snapshot, so they work on it without
 * holding the lock.
 */
#include "testcluster/request_log.h"

#include <strings.h>

#include <fmt/format.h>

#include "util/base64.h"

namespace quarnctl::testcluster {

std::string RequestRecord::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Sizes are compared first because a string_view need not end in NUL and strncasecmp alone
    // would accept a mere prefix.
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
  // With no space there is no telling a scheme from a bare secret, so nothing of the value is
  // kept.
  if (space == std::string_view::npos) return "<redacted>";
  return std::string(value.substr(0, space)) + " <redacted>";
}

namespace {

// FNV-1a: enough to tell two secrets apart in a test, and not the secret.
std::string fingerprint(std::string_view secret) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : secret) hash = (hash ^ c) * 1099511628211ull;
  // The upper half of the 64-bit hash becomes eight hex digits.
  return fmt::format("{:08x}", static_cast<uint32_t>(hash >> 32));
}

}  // namespace

std::string describeCredential(std::string_view authorization) {
  if (authorization.empty()) return "none";
  auto space = authorization.find(' ');
  std::string scheme(authorization.substr(0, space));
  std::string_view value = space == std::string_view::npos ? std::string_view() : authorization.substr(space + 1);
  if (strcasecmp(scheme.c_str(), "Bearer") == 0) return "bearer " + fingerprint(value);
  if (strcasecmp(scheme.c_str(), "Basic") == 0) {
    auto decoded = util::base64Decode(value);
    if (!decoded) return "basic (malformed)";
    // The first colon splits, so a password may contain colons: "u:p:q" gives user u and the
    // fingerprint of "p:q".
    auto colon = decoded->find(':');
    return fmt::format("basic {} {}", decoded->substr(0, colon),
                       fingerprint(colon == std::string::npos ? "" : decoded->substr(colon + 1)));
  }
  return "other";
}

}  // namespace quarnctl::testcluster
