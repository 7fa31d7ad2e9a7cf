// The body of the watch command: from its arguments to the process exit
// status. It returns an error only when the run cannot start.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "kube/config.h"
#include "util/error.h"
#include "util/ticker.h"

namespace quarnctl::informer {
class TreeInformer;
}

namespace quarnctl::cli {

// What a watch run leaves running when it returns. main owns it and ends the
// process under it: the informer's tasks are never stopped or joined, so they
// never outlive what they use.
struct WatchRun {
  util::Ticker ticks{std::chrono::seconds(1)};
  std::shared_ptr<informer::TreeInformer> informer;
};

util::Result<int> watchCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                              const WatchFlags& flags, WatchRun& run);

}  // namespace quarnctl::cli
