// The inventory command: prints the inventory tree of one Kustomization or
// HelmRelease named as Kind/namespace/name.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace quarnctl::cli {

struct InventoryFlags {
  std::string output;  // "json" or "yaml" instead of the table
};

// Returns the exit status: 1 after one log line on misuse (no identifier, or
// one not of the form Kind/namespace/name), else 0. Failing to connect or to
// read the object is returned as an error; problems while printing are only
// logged.
util::Result<int> inventoryCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                                  const InventoryFlags& flags = {});

// The inventory command run by `body` (the parser's tests give their own).
Command inventoryCommand(CommandBody<InventoryFlags> body = inventoryCmdRun);

}  // namespace quarnctl::cli
