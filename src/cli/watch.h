// The watch command: follows the reconciliation of the cluster's Flux
// objects, or of one target's tree, until everything is ready or the run
// ends otherwise.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "util/duration.h"

namespace quarnctl::cli {

struct WatchFlags {
  bool log = false;
  bool once = false;
  bool reconcile = false;
  bool ignoreSuspended = false;
  bool skipInventory = false;
  std::string unitTimeout = "0";
  std::string timeout = "0";
  std::string save;
  std::vector<std::string> exitConditions;
  util::Duration retryBackoffTimeout = std::chrono::milliseconds(10);
  std::string output;       // "json": one JSON line per change on standard output
  std::string revision;     // --revision: the revision the run waits for; empty when not given
  std::string junit;        // --junit: where to write the JUnit XML report; empty when not given
  std::string ci = "auto";  // --ci: "github", "none", or "auto" (GitHub Actions when GITHUB_ACTIONS=true)
};

// From the arguments to the process exit status (the run's Ending's). It
// returns an error only when the run cannot start. What the run starts (the
// informer's tasks) is never stopped: the process ends under it.
util::Result<int> watchCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                              const WatchFlags& flags);

// The watch command run by `body` (the parser's tests give their own).
Command watchCommand(CommandBody<WatchFlags> body = watchCmdRun);

}  // namespace quarnctl::cli
