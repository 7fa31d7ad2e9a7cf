#include "cli/version.h"

#include <cstdio>

namespace quarnctl::cli {

std::string_view version() { return QUARNCTL_VERSION; }

void versionCmdRun() {
  std::fputs(QUARNCTL_VERSION "\n", stdout);
  std::fflush(stdout);
}

}  // namespace quarnctl::cli
