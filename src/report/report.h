// The HTML reconciliation report: a timeline page of the watched objects,
// written as one self-contained file.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace quarnctl::report {

// The run that writes a report, named in the page's title.
struct RunInfo {
  std::string identifier;  // the run identifier of the reconcile marks
  std::string context;     // the kubeconfig context watched; empty when none
};

// Writes the report of the objects (their managedFields already removed) to
// path, creating or truncating the file. The end date carries the writer's
// offset from UTC, so that the page reads the marks in the writer's zone.
// Errors: the open error as "open <path>: <reason>", or "failed to render
// template: <reason>" when writing fails (what was written stays in the file).
util::Status Generate(const std::vector<nlohmann::json>& objects, const std::string& path, const RunInfo& run = {});

}  // namespace quarnctl::report
