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
  std::string identifier;       // the run identifier of the reconcile marks
  std::string context;          // the kubeconfig context watched; empty when none
  std::string revision;         // watch --revision: the revision waited for; empty when none
  std::string revisionOutcome;  // and where it stood at the end ("applied", "failed", ...)
};

// Writes the report of the objects to path: a new file of mode 0600 written
// beside it and renamed over it, so that a symbolic link at the path is
// replaced rather than followed (a device or a pipe is written in place).
// The end date carries the writer's offset from UTC, so that the page reads
// the marks in the writer's zone.
// Errors: "open <path>: <reason>" when the file cannot be made or put in
// place, or "failed to render template: <reason>" when writing fails.
util::Status Generate(const std::vector<nlohmann::json>& objects, const std::string& path, const RunInfo& run = {});

}  // namespace quarnctl::report
