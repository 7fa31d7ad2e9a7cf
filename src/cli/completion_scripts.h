// The shell completion scripts printed by "quarnctl completion". They hold no
// word lists of their own: each asks the program's hidden completion command
// for the word under the cursor, so that completion follows the command tree
// and the cluster.
#pragma once

#include <string>

#include "cli/command.h"

namespace quarnctl::cli {

// The script for "bash", "zsh" or "fish" completing `program`; empty for
// another shell.
std::string completionScript(const std::string& program, const std::string& shell);

// The command that prints the script for the shell it names.
Command completionCommand();

}  // namespace quarnctl::cli
