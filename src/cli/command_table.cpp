/*
 * Calls each command's own factory and returns the results by value, so every call builds a new
 * table in the order written here.
 */
#include "cli/command_table.h"

#include "cli/completion_scripts.h"
#include "cli/graph_cmd.h"
#include "cli/inventory_cmd.h"
#include "cli/trace_cmd.h"
#include "cli/version.h"
#include "cli/watch.h"
#include "cli/why_cmd.h"

namespace quarnctl::cli {

std::vector<Command> commandTable() {
  return {
      inventoryCommand(), versionCommand(), watchCommand(),      whyCommand(),
      traceCommand(),     graphCommand(),   completionCommand(),
  };
}

}  // namespace quarnctl::cli
