#pragma once

#include <string>

#include "graph/dependency_graph.h"
#include "report/report.h"
#include "util/error.h"

namespace quarnctl::cli {

// Writes the HTML report of the given objects (their last cached state).
util::Status saveObjects(graph::ObjectMap& objects, const std::string& path, const report::RunInfo& run);

}  // namespace quarnctl::cli
