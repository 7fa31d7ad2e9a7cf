/*
 * Holds the steps that one-shot commands share, from flag to connection to printed text. A failure
 * to load the settings comes back as an error for the caller to return, while misuse is logged at
 * once and becomes a plain exit status.
 */
#include "cli/diagnose_support.h"

#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "inventory/clients.h"
#include "inventory/json_output.h"
#include "kube/config.h"
#include "util/interrupt.h"
#include "util/logger.h"

namespace quarnctl::cli {

namespace {

const std::vector<std::string> kDocumentFormats{"json", "yaml"};

}  // namespace

void addDocumentOutput(CommandParser& parser, DiagnoseFlags& flags) {
  parser.output(flags.output, kDocumentFormats, "Output format: json or yaml instead of text");
}

CommandInterrupt::CommandInterrupt() : ctx(util::contextWithInterrupt(util::Context::background())) {}
// Undoes the constructor's contextWithInterrupt; copying is deleted so that this happens once for
// each.
CommandInterrupt::~CommandInterrupt() { util::releaseInterrupt(); }

util::Result<std::shared_ptr<inventory::Connection>> connectCluster(const ConnectionFlags& flags) {
  auto settings = kube::loadConfig(flags);
  if (!settings) return util::fail(settings.error());
  return inventory::connect(*settings);
}

void printDocument(const nlohmann::json& document, std::string_view format) {
  // Any format but "yaml" prints JSON, and only that branch adds a final line feed here.
  std::string text = format == "yaml" ? inventory::toYaml(document) : document.dump(2) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

int commandMisuse(std::string_view message) {
  util::logLine(message);
  return 1;
}

}  // namespace quarnctl::cli
