// The graph command: the dependency graph of the cluster's Flux
// objects, or of one target's tree, as Graphviz DOT or Mermaid.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/diagnose_support.h"

namespace quarnctl::cli {

// DOT unless flags.output is "mermaid". Returns 0 once printed.
util::Result<int> graphCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                              const DiagnoseFlags& flags = {});

Command graphCommand();

}  // namespace quarnctl::cli
