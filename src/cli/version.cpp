/*
 * Formats the build constants compiled into the program and prints them, without using the
 * connection flags. The command's body, printVersion, passes the output format to versionCmdRun,
 * which has versionText build the whole text before writing it.
 */
#include "cli/version.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_info.h"
#include "project_version.h"

namespace quarnctl::cli {

namespace {

CommandTexts versionTexts(const std::string&) { return {"Print the version number of quarnctl", "", ""}; }

const std::vector<std::string> kVersionOutputs{"json"};

void addVersionFlags(CommandParser& parser, std::string& output) {
  parser.output(output, kVersionOutputs, "Output format: json prints one object for scripts");
}

// Arguments are accepted and ignored.
util::Result<int> printVersion(const std::vector<std::string>&, const ConnectionFlags&, const std::string& output) {
  versionCmdRun(output);
  return 0;
}

}  // namespace

// BuildInfo holds views, so the constants must outlive every use of the result.
BuildInfo buildInfo() { return {kVersion, kCommit, kBuildDate}; }

std::string versionText(const BuildInfo& info, std::string_view output) {
  // Anything but "json", the empty default included, gives the plain three lines.
  if (output == "json") {
    // ordered_json keeps the keys as inserted; the plain json type would sort them and put
    // buildDate first.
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

Command versionCommand() {
  return {.name = "version",
          .summary = "Print the version number of quarnctl",
          .texts = versionTexts,
          .define = commandWithFlags(addVersionFlags, printVersion)};
}

}  // namespace quarnctl::cli
