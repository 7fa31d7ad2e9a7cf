// Clients of the clusters the inventory reads: the caller's cluster, and
// remote clusters named by kubeconfig Secrets of Flux objects.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "inventory/nodes.h"
#include "kube/config.h"
#include "kube/gvr.h"
#include "tree/tree.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::kube {
class Client;
}

namespace quarnctl::inventory {

// Installed as the warning handler of every inventory connection: server
// warnings would only clutter the table's standard error.
struct NoopWarningLogger {
  void HandleWarningHeader(int code, const std::string& agent, const std::string& text) const {}
  void operator()(int code, const std::string& agent, const std::string& text) const {
    HandleWarningHeader(code, agent, text);
  }
};

// Switches client-side rate limiting off in `settings` (for every later
// client made from them too), silences server warnings, and makes a client.
util::Result<std::shared_ptr<kube::Client>> GetClient(kube::Config& settings);

struct Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// One cluster as the traversal sees it: its settings, one client shared by
// every request to it, and what one run read from it once for all the
// inventories that live there, however deeply nested: the namespaced resource
// types found by discovery, the objects of every namespace listed so far
// (resources.h), and the remote clusters reached from it. Used from the
// traversal's thread only; the client itself may be shared more widely.
struct Connection {
  kube::Config settings;
  std::shared_ptr<kube::Client> client;
  std::optional<std::vector<kube::GroupVersionResource>> resourceTypes;
  std::unordered_map<std::string, NodePtr> objectsByUid;
  std::set<std::string, std::less<>> listedNamespaces;
  // The lists of the index that failed, by namespace and type: what their
  // readers cannot find there, and why.
  std::map<std::pair<std::string, kube::GroupVersionResource>, util::Error> failedLists;
  // By the kubeconfig Secret that names them: "namespace/name/key".
  std::map<std::string, ConnectionPtr, std::less<>> remotes;
  // The trees resolveResourceTree made, by the Flux object's key
  // (inventoryPathKey): whoever asks again in the same run, for a why chain
  // and a table of one object, gets the one resolution.
  std::map<std::string, util::Result<tree::TreePtr>, std::less<>> resolvedTrees;
};

util::Result<ConnectionPtr> connect(kube::Config settings);

// spec.kubeConfig of a Kustomization or HelmRelease.
struct KubeConfigReference {
  std::string secretName;
  std::string secretKey;
};
// Reads spec.kubeConfig; nullopt when the object names no remote cluster.
std::optional<KubeConfigReference> kubeConfigReference(const nlohmann::json& fluxObject);

// The connection settings of the remote cluster whose kubeconfig is in the
// Secret `reference` names, in `ns`. The kubeconfig comes from the cluster,
// so it may only carry inline credentials: exec plugins and local file paths
// are refused.
util::Result<kube::Config> getRemoteConfig(const util::ContextPtr& ctx, const KubeConfigReference& reference,
                                           const std::string& ns, kube::Client& client);

}  // namespace quarnctl::inventory
