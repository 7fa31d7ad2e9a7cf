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

// Lists those of `namespaces` that this run has not read from the cluster
// yet into `conn.objectsByUid`, and links their objects to their owners and
// events. Each (namespace, type) is listed once per connection.
util::Status indexNamespaces(const util::ContextPtr& ctx, const std::vector<std::string>& namespaces, Connection& conn);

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

// Links the `fetched` nodes (already in the map, in the order they were
// fetched) to their owners and the objects their events are about; an owner
// is in the same namespace or cluster-scoped, so namespaces can be linked one
// at a time.
void linkResources(ResourcesMap& map, const std::vector<NodePtr>& fetched);

}  // namespace quarnctl::inventory
