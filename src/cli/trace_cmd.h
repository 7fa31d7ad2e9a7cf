// The trace command: who applied a cluster object, from the
// object up to the Flux objects and their source.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/diagnose_support.h"

namespace quarnctl::cli {

// The argument is Kind/namespace/name or Kind/name, the kind as kubectl get
// takes it. Returns 0 once traced, whether Flux manages the object or not;
// an object that cannot be read is an error.
util::Result<int> traceCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                              const DiagnoseFlags& flags = {});

Command traceCommand();

}  // namespace quarnctl::cli
