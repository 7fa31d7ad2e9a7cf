/*
 * Resolves what a Flux object applied into a tree of nodes. getFluxInventory takes the objects
 * from the Kustomization or HelmRelease reader, has their namespaces indexed on the connection
 * they were read through, then hangs each object and what it owns beneath the holder and calls
 * itself for nested Flux objects. That connection is passed down, so a nested object resolves its
 * cluster from the one it was found in. Two stacks end cycles: node pointers for ownership, text
 * keys for Flux objects.
 */
#include "inventory/inventory.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flux/flux_kinds.h"
#include "inventory/helm_storage.h"
#include "kube/client.h"
#include "util/json_fields.h"
#include "util/logger.h"
#include "util/neutralise.h"

namespace quarnctl::inventory {

using nlohmann::json;

void appendUniq(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// Cuts from both ends, namespace at the first underscore, kind and group at the last two, so that
// only the name in the middle may hold more. "apps_web_apps_Deployment" gives apps, web, apps,
// Deployment; "_data__Namespace" gives an empty namespace and group, as for a cluster-scoped core
// object.
util::Result<ObjMetadata> parseObjMetadata(const std::string& id) {
  auto unparsable = [](std::string_view what) {
    return util::fail(util::errorf("unable to parse stored object metadata: {}", what));
  };
  ObjMetadata m;
  auto first = id.find('_');
  if (first == std::string::npos) return unparsable(id);
  m.ns = id.substr(0, first);
  std::string rest = id.substr(first + 1);
  auto last = rest.rfind('_');
  if (last == std::string::npos) return unparsable(rest);
  m.kind = rest.substr(last + 1);
  std::string nameGroup = rest.substr(0, last);
  last = nameGroup.rfind('_');
  if (last == std::string::npos) return unparsable(nameGroup);
  m.group = nameGroup.substr(last + 1);
  std::string name = nameGroup.substr(0, last);
  // A doubled underscore stands for a colon, which names of RBAC objects may hold: "system__node"
  // becomes "system:node". The step of one passes the colon just written.
  for (size_t pos = 0; (pos = name.find("__", pos)) != std::string::npos;) {
    name.replace(pos, 2, ":");
    pos += 1;
  }
  // An underscore that was not part of a pair means a fifth field: "a_b_c_d_e" leaves the name
  // "b_c" and is refused.
  if (name.find('_') != std::string::npos) return util::fail(util::errorf("too many fields within: {}", nameGroup));
  m.name = std::move(name);
  return m;
}

namespace {

json typeOnly(const std::string& apiVersion, const std::string& kind) {
  return json{{"apiVersion", apiVersion}, {"kind", kind}};
}

// The name comes from the object as listed, the error from the node put in the tree, which may be
// the indexed one instead.
void logStatusError(const unstructuredNode& listed, const unstructuredNode& node) {
  if (!node.status()) {
    util::logSafe("Failed to compute status of {} {}: {}", listed.kind(), listed.namespacedName(),
                  node.status().error().message());
  }
}

std::string tooDeep(std::string_view what) {
  return fmt::format("not resolved: nested deeper than {} {}", kMaxInventoryDepth, what);
}

// `path` holds the nodes from the start down to this one and is restored on return. Only ancestors
// stop the descent, so an object owned by two siblings is expanded under both.
void addOwned(const unstructuredNode& node, tree::Tree& holder, std::vector<const unstructuredNode*>& path) {
  path.push_back(&node);
  for (const auto& owned : node.owned) {
    auto sub = holder.Add(owned);
    logStatusError(*owned, *owned);
    // The row is already added and only the descent is skipped: if A owns B and B owns A, the tree
    // shows A, B, A and ends.
    if (std::find(path.begin(), path.end(), owned.get()) != path.end()) continue;
    if (path.size() >= kMaxInventoryDepth) {
      sub->Add(std::make_shared<headerNode>(tooDeep("owners")));
      continue;
    }
    addOwned(*owned, *sub, path);
  }
  path.pop_back();
}

// The host is part of the key, so equally named objects on two clusters are no loop. Text is
// compared, not pointers, because reading an inventory makes new nodes for the same object.
std::string pathKey(const Connection& conn, const unstructuredNode& node) {
  return conn.settings.host + " " + node.apiVersion() + "/" + node.kind() + "/" + node.namespacedName();
}

}  // namespace

void addOwnedNodes(const unstructuredNode& node, tree::Tree& holder) {
  std::vector<const unstructuredNode*> path;
  addOwned(node, holder, path);
}

util::Result<AppliedObjects> getKustomizationInventory(const util::ContextPtr& ctx, const json& ks,
                                                       const ConnectionPtr& conn) {
  std::string name = util::stringAt(ks, {"metadata", "name"});
  std::string ns = util::stringAt(ks, {"metadata", "namespace"});
  auto convertError = [&](const util::Error& err) {
    return util::fail(util::errorf("failed to convert unstructured {}/{} to Kustomization: {}", ns, name, err));
  };
  // Checked reads, whose errors end the call, so that an inventory of the wrong shape is not shown
  // as one without objects.
  auto entries = util::toResult(util::checkedArrayAt(ks, {"status", "inventory", "entries"}));
  if (!entries) return convertError(entries.error());
  std::vector<std::pair<std::string, std::string>> ids;  // id, v
  if (*entries) {
    for (const auto& e : **entries) {
      if (!e.is_object())
        return convertError(util::errorf("status.inventory.entries: expected objects, got {}", e.type_name()));
      auto id = util::toResult(util::checkedStringAt(e, {"id"}));
      if (!id) return convertError(id.error());
      auto v = util::toResult(util::checkedStringAt(e, {"v"}));
      if (!v) return convertError(v.error());
      ids.emplace_back(id->value_or(""), v->value_or(""));
    }
  }
  AppliedObjects out{{}, conn};
  // Returns before clusterFor, so an empty inventory needs neither the kubeconfig Secret nor the
  // remote cluster.
  if (ids.empty()) return out;

  auto cluster = clusterFor(ctx, ks, ns, conn);
  if (!cluster) return util::fail(cluster.error());
  out.connection = *cluster;

  std::vector<ReadRequest> requests;
  requests.reserve(ids.size());
  for (const auto& [id, v] : ids) {
    auto meta = parseObjMetadata(id);
    if (!meta) {
      util::logSafe("Failed to parse object metadata {}: {}", id, meta.error().message());
      continue;
    }
    // A Kustomization can list itself in its inventory; it would hang beneath itself. The version
    // is left out of the comparison.
    if (meta->group == flux::fluxResourceType(flux::FluxKind::Kustomization).group && meta->kind == "Kustomization" &&
        meta->ns == ns && meta->name == name) {
      continue;
    }
    // The id carries the group and the entry's `v` only the version: "apps" and "v1" make
    // "apps/v1", while the core group's empty name leaves "v1".
    std::string apiVersion = meta->group.empty() ? v : meta->group + "/" + v;
    requests.push_back({typeOnly(apiVersion, meta->kind), meta->ns, meta->name});
  }
  out.objects = readObjects(ctx, *out.connection, std::move(requests));
  return out;
}

// Pushes the keys of nested objects only. Whoever starts the walk has to put the root's own key on
// `path`, or a root that lists itself is expanded once more.
util::Status getFluxInventory(const util::ContextPtr& ctx, const unstructuredNode& fluxNode, tree::Tree& holder,
                              const ConnectionPtr& conn, InventoryPath& path) {
  const auto& object = fluxNode.fluxObject();
  if (!object) return {};
  auto applied = fluxNode.kind() == "Kustomization" ? getKustomizationInventory(ctx, *object, conn)
                                                    : getHelmReleaseInventory(ctx, *object, conn);
  if (!applied) return util::fail(applied.error());

  std::vector<std::string> namespaces;
  for (const auto& node : applied->objects) {
    if (!node->namespace_().empty()) appendUniq(namespaces, node->namespace_());
  }
  // Has to run before the lookups below. A failure is only logged: objects missing from the index
  // are then listed as they were read.
  if (auto indexed = indexNamespaces(ctx, namespaces, *applied->connection); !indexed) {
    util::logSafe("Failed build resource map: {}", indexed.error().message());
  }
  const auto& index = applied->connection->objectsByUid;

  for (const auto& listed : applied->objects) {
    NodePtr node = listed;
    if (!listed->uid().empty()) {
      // The indexed node is preferred because `owned` lists link the nodes of the index; one fresh
      // from readObjects owns nothing yet. An object without a uid, such as one whose read failed,
      // stays as listed.
      if (auto it = index.find(listed->uid()); it != index.end()) node = it->second;
    }
    auto sub = holder.Add(node);
    logStatusError(*listed, *node);
    addOwnedNodes(*node, *sub);
    if (!listed->fluxObject()) continue;
    std::string key = pathKey(*applied->connection, *listed);
    if (std::find(path.begin(), path.end(), key) != path.end()) continue;
    if (path.size() >= kMaxInventoryDepth) {
      sub->Add(std::make_shared<headerNode>(tooDeep("Flux objects")));
      util::logSafe("Failed to get flux inventory for {} {}: {}", listed->kind(), listed->namespacedName(),
                    tooDeep("Flux objects"));
      continue;
    }
    // Pushed and popped around the call, before its result is looked at, so that a failure leaves
    // `path` as it was for the next sibling.
    path.push_back(key);
    auto nested = getFluxInventory(ctx, *listed, *sub, applied->connection, path);
    path.pop_back();
    if (!nested) {
      util::logSafe("Failed to get flux inventory for {} {}: {}", listed->kind(), listed->namespacedName(),
                    nested.error().message());
    }
  }
  return {};
}

std::string inventoryPathKey(const Connection& conn, const unstructuredNode& node) { return pathKey(conn, node); }

}  // namespace quarnctl::inventory
