#pragma once

namespace quarnctl::cli {

// Prints "v" and the project version of the build (project_version.h).
void versionCmdRun();

}  // namespace quarnctl::cli
