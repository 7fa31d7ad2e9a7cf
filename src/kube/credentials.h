// Credentials that change while the program runs: a token file that is
// rotated under us, and exec plugin output that expires.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "util/error.h"

namespace quarnctl::kube {

struct Config;

// What one request authenticates with. Never logged.
struct AuthInfo {
  std::string bearerToken;
  std::string certData;  // from an exec plugin; else the Config's
  std::string keyData;
};

class Credentials {
 public:
  // The credentials to use now: the Config's static token, the token file's
  // content (read at most once a minute), or the exec plugin's cached output
  // (run again once expired).
  util::Result<AuthInfo> current(const Config& config);
  // After a 401: re-read the token file and run the exec plugin again on the
  // next call. Returns true when something may have changed, so that a retry
  // is worthwhile.
  bool invalidate(const Config& config);

 private:
  std::mutex mutex_;
  std::string fileToken_;
  std::chrono::steady_clock::time_point fileReadAt_{};
  bool fileValid_ = false;
  AuthInfo execInfo_;
  long long execExpiry_ = 0;  // seconds since the epoch (far-future dates overflow time_point)
  bool execValid_ = false;
  bool execExpires_ = false;
};

}  // namespace quarnctl::kube
