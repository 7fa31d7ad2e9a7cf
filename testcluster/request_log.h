// What the emulator received: one record per request, readable by tests.
#pragma once

#include <chrono>
#include <deque>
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
  // How a read was served: "watch-cache" or "etcd" for lists, "watch" or
  // "watch-list" for watches; empty for anything else and for refusals.
  std::string served;
  std::string body;
  std::map<std::string, std::string> headers;  // last value of each name, as sent
  std::vector<std::string> impersonateGroups;  // every Impersonate-Group value
  std::vector<std::string> impersonateExtra;   // "key=value" of each Impersonate-Extra-<key>, sorted
  // How the request authenticated, for tests that compare clients:
  bool tls = false;
  std::string serverName;         // the TLS server name (SNI); "" when none was sent
  std::string clientCertificate;  // subject of a client certificate the CA verified ("CN=...,O=...")
  std::string credential;         // describeCredential() of the Authorization header
  int status = 0;                 // the response status code
  std::chrono::system_clock::time_point time;

  std::string header(std::string_view name) const;  // case-insensitive; "" when absent
};

// Keeps the latest `capacity` records, so that a long demo or benchmark run
// does not grow without bound; tests read far fewer.
class RequestLog {
 public:
  explicit RequestLog(size_t capacity = 100'000) : capacity_(capacity) {}
  void add(RequestRecord record);
  std::vector<RequestRecord> snapshot() const;
  void clear();

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<RequestRecord> records_;
};

std::string redactAuthorization(std::string_view value);

// "none", "bearer <fingerprint>", "basic <user> <fingerprint>" or "other":
// which credential was sent, comparable between requests, never the secret.
std::string describeCredential(std::string_view authorization);

}  // namespace quarnctl::testcluster
