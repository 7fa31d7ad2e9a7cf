// How a watch run ends. The loops return it, the timeout summary names it,
// and the process exits with it as its status.
#pragma once

namespace quarnctl::cli {

enum WatchStatus : int {
  kFinished = 0,
  kFailed = 1,  // not found, unit timeout, interrupted
  kTimedOut = 2,
  kExitConditionMatched = 3,
};

}  // namespace quarnctl::cli
