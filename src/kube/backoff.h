// Retries with exponential back-off.
#pragma once

#include <functional>

#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"

namespace quarnctl::kube {

// The wait before attempt n+1 (n counted from 0): base × 5^n, lengthened by a
// random 0–10 %, no cap.
util::Duration backoffDelay(util::Duration base, int n);

// Calls fn up to `attempts` times while it fails with an error that
// shouldRetry accepts, waiting base, 5×base, 25×base, ... (+0–10 %) between
// attempts. Returns the last outcome unchanged; a context that ends during a
// wait returns the last error at once.
util::Status retryWithBackoff(const util::ContextPtr& ctx, util::Duration base, int attempts,
                              const std::function<bool(const util::Error&)>& shouldRetry,
                              const std::function<util::Status()>& fn);

}  // namespace quarnctl::kube
