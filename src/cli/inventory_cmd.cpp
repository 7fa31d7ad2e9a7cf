#include "cli/inventory_cmd.h"

#include <nlohmann/json.hpp>

#include "cli/watch.h"
#include "inventory/clients.h"
#include "inventory/printer.h"
#include "kube/client.h"
#include "util/interrupt.h"
#include "util/logger.h"
#include "util/text.h"

namespace quarnctl::cli {

namespace {

[[noreturn]] void fatal(std::string_view message) {
  util::logLine(message);
  exitProcess(1);
}

// Interrupts cancel the context; later ones are absorbed until the command
// returns, whichever way it does.
struct InterruptScope {
  util::ContextPtr ctx = util::contextWithInterrupt(util::Context::background());
  ~InterruptScope() { util::releaseInterrupt(); }
};

}  // namespace

util::Status inventoryCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection) {
  if (args.size() != 1) fatal("You should provide a resource identifier as argument");
  auto parts = util::split(args[0], '/');
  if (parts.size() != 3) fatal("Resource identifier should be provided as Kind/namespace/name");
  const std::string kind(parts[0]), ns(parts[1]), name(parts[2]);

  InterruptScope interrupt;
  auto settings = kube::loadConfig(connectionOptions(connection));
  if (!settings) return util::fail(settings.error());
  auto client = inventory::GetClient(*settings);
  if (!client) return util::fail(client.error());

  util::Result<nlohmann::json> object = util::fail("unread");
  if (kind == "Kustomization") {
    object = (*client)->get(interrupt.ctx, {"kustomize.toolkit.fluxcd.io", "v1", "kustomizations"}, ns, name);
    if (!object) return util::fail(util::errorf("failed to get Kustomization {}/{}: {}", ns, name, object.error()));
  } else if (kind == "HelmRelease") {
    object = (*client)->get(interrupt.ctx, {"helm.toolkit.fluxcd.io", "v2beta2", "helmreleases"}, ns, name);
    if (!object) return util::fail(util::errorf("failed to get HelmRelease {}/{}: {}", ns, name, object.error()));
  } else {
    return util::fail(util::errorf(
        "\"{}\" is not a valid Kind for inventory command, it should be a Kustomization or HelmRelease", kind));
  }
  inventory::PrintResourcesStatus(interrupt.ctx, false, *settings, {std::move(*object)});
  return {};
}

}  // namespace quarnctl::cli
