// `quarnctl version`: the release, and the commit and date of the build, so
// that a bug report says exactly what was run.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"

namespace quarnctl::cli {

struct BuildInfo {
  std::string_view version;    // "v0.5.5"
  std::string_view commit;     // short hash, "-dirty" when built from changed files, or "unknown"
  std::string_view buildDate;  // UTC, RFC 3339
};

// This program's own.
BuildInfo buildInfo();

// The version on the first line (what scripts that read one line expect),
// then the commit and the build date; with output "json" one JSON object
// with the keys version, commit and buildDate.
std::string versionText(const BuildInfo& info, std::string_view output);

// Prints versionText(buildInfo(), output) on standard output.
void versionCmdRun(std::string_view output = "");

Command versionCommand();

}  // namespace quarnctl::cli
