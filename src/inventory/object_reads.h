// Reading the live objects an inventory lists, from the cluster its Flux
// object applies to: shared by Kustomization and HelmRelease inventories.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inventory/clients.h"
#include "inventory/nodes.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::inventory {

// At most this many object reads are in flight while an inventory is read;
// inventories hold thousands of entries.
inline constexpr size_t kMaxReadsInFlight = 64;

// The objects a Flux object applied, and the cluster they live in (the
// remote one when the object names a kubeconfig Secret).
struct AppliedObjects {
  std::vector<NodePtr> objects;
  ConnectionPtr connection;
};

// One object to read from the cluster. `object` carries apiVersion and kind
// (and, for Helm manifests, the manifest's content, kept when the read fails).
struct ReadRequest {
  nlohmann::json object;
  std::string ns, name;
};

// Reads the live objects with a bounded number of requests in flight. A read
// that fails is logged and the object is kept as it was, so that it is still
// listed. Results keep request order.
std::vector<NodePtr> readObjects(const util::ContextPtr& ctx, Connection& conn, std::vector<ReadRequest> requests);

// The connection for a Flux object's applied objects: the caller's, or the
// remote cluster's when spec.kubeConfig names a kubeconfig Secret.
util::Result<ConnectionPtr> clusterFor(const util::ContextPtr& ctx, const nlohmann::json& fluxObject,
                                       const std::string& ns, const ConnectionPtr& conn);

}  // namespace quarnctl::inventory
