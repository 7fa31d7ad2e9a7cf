// The why command: why one Flux object is not ready, read from
// the cluster once.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/diagnose_support.h"

namespace quarnctl::cli {

// Returns 0 when the object is ready, 1 when it is not; a target that cannot
// be read is an error (status 1 too).
util::Result<int> whyCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                            const DiagnoseFlags& flags = {});

Command whyCommand();

}  // namespace quarnctl::cli
