#include "cli/version.h"

#include <cstdio>

#include "project_version.h"

namespace quarnctl::cli {

void versionCmdRun() {
  std::fwrite(kVersion.data(), 1, kVersion.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace quarnctl::cli
