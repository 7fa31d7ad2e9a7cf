#pragma once

#include <string_view>

namespace quarnctl::cli {

// Set at build time; "v0.5.5" in this release.
std::string_view version();
void versionCmdRun();

}  // namespace quarnctl::cli
