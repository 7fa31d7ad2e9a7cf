#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "graph/dependency_graph.h"
#include "report/report.h"
#include "util/error.h"

namespace quarnctl::cli {

// What the report keeps of one object: the fields its timeline and detail
// pane read (kind, names, generation, reconcile marks, Ready conditions, a
// HelmRepository's type). Everything else, where values, substitutions and
// applied configurations live, is left out, and annotations other than
// reconcile marks and requests keep their key with the value redacted.
nlohmann::json reportView(const nlohmann::json& object);

// Writes the HTML report of the given objects (their last cached state).
util::Status saveObjects(graph::ObjectMap& objects, const std::string& path, const report::RunInfo& run);

}  // namespace quarnctl::cli
