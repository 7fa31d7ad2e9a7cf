// What the emulator received: one record per request, readable by tests.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarnctl::testcluster {

// One request as received. Credentials never reach the log: the
// Authorization header is kept as "Bearer <redacted>" / "Basic <redacted>".
struct RequestRecord {
  std::string method;
  std::string path;
  std::string query;  // raw, without '?'
  std::string contentType;
  std::string body;
  std::map<std::string, std::string> headers;  // last value of each name, as sent
  std::vector<std::string> impersonateGroups;  // every Impersonate-Group value
  int status = 0;  // the response status code
  std::chrono::system_clock::time_point time;

  std::string header(std::string_view name) const;  // case-insensitive; "" when absent
};

class RequestLog {
 public:
  void add(RequestRecord record);
  std::vector<RequestRecord> snapshot() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RequestRecord> records_;
};

std::string redactAuthorization(std::string_view value);

}  // namespace quarnctl::testcluster
