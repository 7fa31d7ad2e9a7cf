// The index of every namespaced object in the namespaces an inventory lives
// in, keyed by uid, with owners linked to what they own and objects to the
// events about them.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "inventory/clients.h"
#include "inventory/nodes.h"
#include "kube/gvr.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::inventory {

using ResourcesMap = std::unordered_map<std::string, NodePtr>;

// At most this many list requests are in flight per namespace.
inline constexpr size_t kMaxListsInFlight = 64;

// An empty namespace list gives an empty map without any request.
util::Result<ResourcesMap> GetResourcesMap(const util::ContextPtr& ctx, const std::vector<std::string>& namespaces,
                                           Connection& conn);

util::Result<std::vector<NodePtr>> GetNamespaceResources(const util::ContextPtr& ctx, Connection& conn,
                                                         const std::string& ns);

// Namespaced types that can be listed or read, core "events" excluded (Events
// come from events.k8s.io), in discovery order.
util::Result<std::vector<kube::GroupVersionResource>> groupResources(const util::ContextPtr& ctx, Connection& conn);

// Lists every type in the namespace; a type that fails is logged and skipped.
util::Result<std::vector<NodePtr>> fetchResources(const util::ContextPtr& ctx, Connection& conn, const std::string& ns,
                                                  const std::vector<kube::GroupVersionResource>& types);

// Reads are idempotent: one that failed before reaching the server (a
// kept-alive connection the server had closed, a refused connect) is worth
// one more try before it is reported.
bool shouldRetryRead(const util::ContextPtr& ctx, const util::Error& err);

// Links owners and events within a map (done once every namespace is in, so
// that owners in any asked namespace are found); `fetched` holds the map's
// nodes in the order they were fetched.
void linkResources(ResourcesMap& map, const std::vector<NodePtr>& fetched);

}  // namespace quarnctl::inventory
