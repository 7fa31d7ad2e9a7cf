#include "cli/inventory_cmd.h"

#include <nlohmann/json.hpp>

#include "cli/watch.h"
#include "informer/flux_informer.h"
#include "inventory/clients.h"
#include "inventory/printer.h"
#include "kube/client.h"
#include "util/interrupt.h"
#include "util/logger.h"
#include "util/text.h"

namespace quarnctl::cli {

namespace {

// Misuse of the command: one log line, and status 1.
int misuse(std::string_view message) {
  util::logLine(message);
  return 1;
}

// Interrupts cancel the context; later ones are absorbed until the command
// returns, whichever way it does.
struct InterruptScope {
  util::ContextPtr ctx = util::contextWithInterrupt(util::Context::background());
  ~InterruptScope() { util::releaseInterrupt(); }
};

}  // namespace

util::Result<int> inventoryCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection) {
  if (args.size() != 1) return misuse("You should provide a resource identifier as argument");
  auto parts = util::split(args[0], '/');
  if (parts.size() != 3) return misuse("Resource identifier should be provided as Kind/namespace/name");
  const std::string kind(parts[0]), ns(parts[1]), name(parts[2]);

  InterruptScope interrupt;
  auto settings = kube::loadConfig(connectionOptions(connection));
  if (!settings) return util::fail(settings.error());
  auto client = inventory::GetClient(*settings);
  if (!client) return util::fail(client.error());

  util::Result<nlohmann::json> object = util::fail("unread");
  if (kind == "Kustomization") {
    object = (*client)->get(interrupt.ctx, informer::fluxResource(flux::FluxKind::Kustomization), ns, name);
    if (!object) return util::fail(util::errorf("failed to get Kustomization {}/{}: {}", ns, name, object.error()));
  } else if (kind == "HelmRelease") {
    object = (*client)->get(interrupt.ctx, informer::fluxResource(flux::FluxKind::HelmRelease), ns, name);
    if (!object) return util::fail(util::errorf("failed to get HelmRelease {}/{}: {}", ns, name, object.error()));
  } else {
    return util::fail(util::errorf(
        "\"{}\" is not a valid Kind for inventory command, it should be a Kustomization or HelmRelease", kind));
  }
  inventory::PrintResourcesStatus(interrupt.ctx, false, *settings, {std::move(*object)});
  return 0;
}

}  // namespace quarnctl::cli
