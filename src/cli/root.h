// The command tree of quarnctl: parses the process arguments and runs the
// command the user named.
#pragma once

#include <vector>

#include "cli/command.h"

namespace quarnctl::cli {

// Runs the command line with the given commands (commandTable()) and the
// tree's own help command, and returns the process exit status; the caller
// ends the process with it.
int run(int argc, char** argv, const std::vector<Command>& commands);

}  // namespace quarnctl::cli
