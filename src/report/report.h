// The HTML reconciliation report: a timeline page of the watched objects,
// written as one self-contained file.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace quarnctl::report {

// Writes the report of the objects (their managedFields already removed) to
// path, creating or truncating the file. Errors: the open error as
// "open <path>: <reason>", or "failed to render template: <reason>" when
// writing fails (what was written stays in the file).
util::Status Generate(const std::vector<nlohmann::json>& objects, const std::string& path);

}  // namespace quarnctl::report
