// The command tree of quarnctl: parses the process arguments and runs the
// command the user named.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "util/error.h"

namespace quarnctl::cli {

// The command bodies. A body returns the process exit status, or an error
// that makes the process exit with status 1 after "Error: <message>" on
// standard error.
struct CommandBodies {
  std::function<util::Result<int>(const std::vector<std::string>& args, const ConnectionFlags&, const WatchFlags&)>
      watch;
  std::function<util::Result<int>(const std::vector<std::string>& args, const ConnectionFlags&, const InventoryFlags&)>
      inventory;
  // why, trace and graph.
  using DiagnoseBody = std::function<util::Result<int>(const std::vector<std::string>& args, const ConnectionFlags&,
                                                       const DiagnoseFlags&)>;
  DiagnoseBody why;
  DiagnoseBody trace;
  DiagnoseBody graph;
};

// Runs the command line and returns the process exit status; the caller ends
// the process with it.
int run(int argc, char** argv, const CommandBodies& bodies);

}  // namespace quarnctl::cli
