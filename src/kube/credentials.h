// Credentials that change while the program runs: a token file that is
// rotated under us, exec plugin output that expires, an OIDC id-token.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace quarnctl::kube {

struct Config;

// What one request authenticates with. Never logged.
struct AuthInfo {
  std::string bearerToken;
  std::string basicAuth;  // "user:password"
  std::string certData;   // from an exec plugin; else the Config's
  std::string keyData;
};

class Credentials {
 public:
  // The credentials to use now, in kubectl's order: the token file's content
  // (read at most once a minute; the Config's token when it cannot be read),
  // else the Config's token, else username and password, else an unexpired
  // OIDC id-token, else the exec plugin's cached output (run again once
  // expired). A server reached without TLS gets none of them. A plugin run
  // ends with `ctx` or after the Config's request timeout.
  util::Result<AuthInfo> current(const Config& config, const util::ContextPtr& ctx = nullptr);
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
