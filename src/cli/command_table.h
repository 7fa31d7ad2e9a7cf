// Every command of quarnctl, in the order the help lists them: the parser,
// the help and completion all read this one table. A new command is one
// file that describes it and one line in the table.
#pragma once

#include <vector>

#include "cli/command.h"

namespace quarnctl::cli {

std::vector<Command> commandTable();

}  // namespace quarnctl::cli
