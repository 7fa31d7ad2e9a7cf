// The body of the inventory command: prints the inventory tree of one
// Kustomization or HelmRelease named as Kind/namespace/name.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "util/error.h"

namespace quarnctl::cli {

// Returns the exit status: 1 after one log line on misuse (no identifier, or
// one not of the form Kind/namespace/name), else 0. Failing to connect or to
// read the object is returned as an error; problems while printing are only
// logged.
util::Result<int> inventoryCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                                  const InventoryFlags& flags = {});

}  // namespace quarnctl::cli
