// The body of the watch command: from its arguments to the process exit
// status. It returns an error only when the run cannot start; otherwise it
// ends the process itself with the loop's result.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "kube/config.h"
#include "util/error.h"
#include "util/ticker.h"

namespace quarnctl::cli {

kube::ConnectionOptions connectionOptions(const ConnectionFlags& flags);

util::Status watchCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                         const WatchFlags& flags, util::Ticker& ticks);

// Flushes standard output and error and leaves at once: background work ends
// with the process and never runs destructors it still uses.
[[noreturn]] void exitProcess(int status);

}  // namespace quarnctl::cli
