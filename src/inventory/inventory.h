// Resolving what a Flux object applied: a Kustomization's inventory entries or
// the manifest of a HelmRelease's current Helm release, hung with the objects
// they own into a text tree, recursively through nested Flux objects and
// across clusters reached through kubeconfig Secrets.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "inventory/clients.h"
#include "inventory/nodes.h"
#include "inventory/object_reads.h"
#include "inventory/resources.h"
#include "tree/tree.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::inventory {

// One inventory entry identifier: namespace_name_group_kind.
struct ObjMetadata {
  std::string ns, name, group, kind;
};
util::Result<ObjMetadata> parseObjMetadata(const std::string& id);

// The Flux objects on the way from the printed root to the object being
// resolved, so that inventories naming each other do not recurse forever.
using InventoryPath = std::vector<std::string>;

// How deep the tree may grow below a printed object: Flux objects nested in
// each other's inventories, and chains of owned objects. Far beyond any real
// cluster; deeper nodes are listed with a "not resolved" row instead of their
// contents, so that the walks and the printer stay within their stacks.
inline constexpr size_t kMaxInventoryDepth = 100;

// Adds the objects `fluxNode` applied beneath `holder`. Errors of nested
// objects are logged; only the object's own resolution errors are returned.
util::Status getFluxInventory(const util::ContextPtr& ctx, const unstructuredNode& fluxNode, tree::Tree& holder,
                              const ConnectionPtr& conn, InventoryPath& path);

util::Result<AppliedObjects> getKustomizationInventory(const util::ContextPtr& ctx, const nlohmann::json& kustomization,
                                                       const ConnectionPtr& conn);

// Adds the node's owned objects beneath `holder`, recursively (an object is
// not descended into again below itself, should owner references loop).
void addOwnedNodes(const unstructuredNode& node, tree::Tree& holder);

// The key of a Flux object on an InventoryPath.
std::string inventoryPathKey(const Connection& conn, const unstructuredNode& node);

void appendUniq(std::vector<std::string>& list, const std::string& text);

}  // namespace quarnctl::inventory
