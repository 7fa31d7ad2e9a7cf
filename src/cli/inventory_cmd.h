// The body of the inventory command: prints the inventory tree of one
// Kustomization or HelmRelease named as Kind/namespace/name.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "util/error.h"

namespace quarnctl::cli {

// Misuse (no identifier, or one not of the form Kind/namespace/name) ends the
// process with one log line and status 1. Failing to connect or to read the
// object is returned; problems while printing are only logged.
util::Status inventoryCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection);

}  // namespace quarnctl::cli
