#include "cli/version.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_info.h"
#include "project_version.h"

namespace quarnctl::cli {

BuildInfo buildInfo() { return {kVersion, kCommit, kBuildDate}; }

std::string versionText(const BuildInfo& info, std::string_view output) {
  if (output == "json") {
    nlohmann::ordered_json json{{"version", info.version}, {"commit", info.commit}, {"buildDate", info.buildDate}};
    return json.dump() + "\n";
  }
  return fmt::format("{}\ncommit: {}\nbuilt: {}\n", info.version, info.commit, info.buildDate);
}

void versionCmdRun(std::string_view output) {
  std::string text = versionText(buildInfo(), output);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quarnctl::cli
