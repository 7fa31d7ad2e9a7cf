/*
 * Runs the inventory command: it reads one Kustomization or HelmRelease from the cluster and
 * prints its inventory as a table or as one JSON or YAML document. inventoryCommand ties the
 * flags, help texts and completion to a body, by default inventoryCmdRun. That function checks the
 * target first, then loads the configuration, makes a client and fetches the object. With an
 * output format it hands the object to printStructured, without one to the table printer.
 */
#include "cli/inventory_cmd.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/diagnose_support.h"
#include "cli/target.h"
#include "flux/served_types.h"
#include "inventory/clients.h"
#include "inventory/json_output.h"
#include "inventory/printer.h"
#include "kube/client.h"

namespace quarnctl::cli {

namespace {

CommandTexts inventoryTexts(const std::string& program) {
  return {"The inventory command shows the detailed inventory of flux Kustomizations and HelmReleases",
          fmt::format("# Show inventory of quarn-units Kustomization in quarn-system namespace\n"
                      "{} inventory Kustomization/quarn-system/quarn-units",
                      program),
          "Kind/namespace/name"};
}

const std::vector<std::string> kInventoryOutputs{"json", "yaml"};

void addInventoryFlags(CommandParser& parser, InventoryFlags& flags) {
  parser.output(flags.output, kInventoryOutputs, "Output format: json or yaml instead of the table");
}

// The tree as one JSON or YAML document. Unlike the table, a tree that
// cannot be resolved fails the command: a pipeline must not read a partial
// document as the whole inventory.
util::Result<int> printStructured(const util::ContextPtr& ctx, const kube::Config& settings,
                                  const nlohmann::json& object, const std::string& format) {
  // The document is printed only after the whole tree is resolved, so a failure up to then prints
  // no part of it.
  auto conn = inventory::connect(settings);
  if (!conn) return util::fail(conn.error());
  auto tree = inventory::resolveResourceTree(ctx, object, *conn);
  if (!tree) return util::fail(tree.error());
  printDocument(inventory::inventoryJson(**tree), format);
  return 0;
}

}  // namespace

util::Result<int> inventoryCmdRun(const std::vector<std::string>& args, const ConnectionFlags& connection,
                                  const InventoryFlags& flags) {
  if (args.size() != 1) return commandMisuse("You should provide a resource identifier as argument");
  // The namespace goes in as a callback, so it is looked up only if parseTarget calls for it.
  auto target = parseTarget(args[0], [&] { return kube::resolvedNamespace(connection); });
  if (!target) return util::fail(target.error());
  // The dereference needs parseTarget to let through only kinds that parseFluxKind knows.
  const flux::FluxKind kind = *flux::parseFluxKind(target->kind);
  // Other Flux kinds are turned away here, before a client is made.
  if (kind != flux::FluxKind::Kustomization && kind != flux::FluxKind::HelmRelease) {
    return util::fail(util::errorf(
        "\"{}\" is not a valid Kind for inventory command, it should be a Kustomization or HelmRelease", target->kind));
  }
  const std::string& ns = target->ns;
  const std::string& name = target->name;
  const std::string& kindName = target->kind;

  // Has to live until the function returns, since the requests and the printing below run on its
  // context.
  CommandInterrupt interrupt;
  auto settings = kube::loadConfig(connection);
  if (!settings) return util::fail(settings.error());
  auto client = inventory::GetClient(*settings);
  if (!client) return util::fail(client.error());

  auto resource = flux::servedResource(interrupt.ctx, **client, kind);
  // A failed type lookup is carried into `object`, so both failures leave through the one check
  // below with the same "failed to get Kind namespace/name" wording.
  auto object = resource ? (*client)->get(interrupt.ctx, *resource, ns, name)
                         : util::Result<nlohmann::json>(util::fail(resource.error()));
  if (!object) return util::fail(util::errorf("failed to get {} {}/{}: {}", kindName, ns, name, object.error()));
  if (!flags.output.empty()) return printStructured(interrupt.ctx, *settings, *object, flags.output);
  inventory::PrintResourcesStatus(interrupt.ctx, false, *settings, {std::move(*object)});
  return 0;
}

// Completion is limited to the two kinds that inventoryCmdRun accepts; a kind added there has to
// be added here as well.
Command inventoryCommand(CommandBody<InventoryFlags> body) {
  return {.name = "inventory",
          .summary = "Print inventory of Flux resources",
          .texts = inventoryTexts,
          .argument = ValueCompletion{.source = ValueCompletion::Source::FluxTargets,
                                      .targetKinds = {flux::FluxKind::Kustomization, flux::FluxKind::HelmRelease}},
          .define = commandWithFlags(addInventoryFlags, std::move(body))};
}

}  // namespace quarnctl::cli
