/*
 * Reads the objects of whole namespaces and joins them into a graph held by the connection. For
 * each namespace not yet read, the readable types are discovered once, listed in parallel, turned
 * into nodes and stored by uid; then the nodes are linked to their owners and events to their
 * subjects. Trouble with a single type costs only that type's objects, and is recorded in the
 * connection. Storing must come before linking, because links are found by looking uids up in the
 * shared map.
 */
#include "inventory/resources.h"

#include <algorithm>
#include <deque>
#include <future>

#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "kube/discovery.h"
#include "util/logger.h"
#include "util/neutralise.h"

namespace quarnctl::inventory {

bool shouldRetryRead(const util::ContextPtr& ctx, const util::Error& err) {
  return util::isKind(err, util::ErrorKind::Unavailable) && !ctx->done();
}

util::Status indexNamespaces(const util::ContextPtr& ctx, const std::vector<std::string>& namespaces,
                             Connection& conn) {
  for (const auto& ns : namespaces) {
    // This also covers a namespace named twice in one call, since it enters the set as soon as it
    // is done.
    if (conn.listedNamespaces.contains(ns)) continue;
    auto nodes = GetNamespaceResources(ctx, conn, ns);
    if (!nodes) return util::fail(nodes.error());
    // The whole batch goes into the map before any linking, because an owner may be listed after
    // what it owns: a ReplicaSet fetched before its Deployment would otherwise find no owner.
    for (const auto& node : *nodes) conn.objectsByUid[node->uid()] = node;
    linkResources(conn.objectsByUid, *nodes);
    // Entered last, so a namespace that failed above is tried again on the next call.
    conn.listedNamespaces.insert(ns);
  }
  return {};
}

// Links are appended without a check for duplicates, so a batch must be linked only once. An owner
// or event subject that is not in the map is passed over silently.
void linkResources(ResourcesMap& map, const std::vector<NodePtr>& fetched) {
  // In fetch order, so that owned objects and events print in the order the
  // server listed them; an object replaced by a later one with the same uid
  // is skipped.
  for (const auto& node : fetched) {
    auto self = map.find(node->uid());
    if (self == map.end() || self->second != node) continue;
    for (const auto& owner : node->ownerUIDs()) {
      auto it = map.find(owner);
      if (it != map.end()) it->second->owned.push_back(node);
    }
    if (const auto& event = node->event()) {
      if (!*event) {
        util::logSafe("Failed to convert Event: {}\n", event->error().message());
        continue;
      }
      auto it = map.find((*event)->regardingUID);
      if (it != map.end()) it->second->events.push_back(**event);
    }
  }
}

util::Result<std::vector<NodePtr>> GetNamespaceResources(const util::ContextPtr& ctx, Connection& conn,
                                                         const std::string& ns) {
  auto types = groupResources(ctx, conn);
  // Without types there is nothing to list, so this fails the whole namespace, unlike a single
  // list that fails later.
  if (!types) return util::fail(util::errorf("fetch available group resources: {}", types.error()));
  return fetchResources(ctx, conn, ns, *types);
}

util::Result<std::vector<kube::GroupVersionResource>> groupResources(const util::ContextPtr& ctx, Connection& conn) {
  if (conn.resourceTypes) return *conn.resourceTypes;
  if (!conn.client) return util::fail(util::errorf("discovery client: {}", util::Error("no client")));

  std::vector<kube::APIResourceList> lists;
  auto preferred = conn.client->discovery().preferredResources(ctx);
  if (!preferred || preferred->error) util::logLine("Could not fetch list of API resources");
  // A reply may carry lists together with an error, and the lists that did arrive are still used.
  // If discovery fails outright, the result is an empty list of types, not an error.
  if (preferred) lists = std::move(preferred->lists);

  std::vector<kube::GroupVersionResource> out;
  for (const auto& list : lists) {
    auto gv = kube::parseGroupVersion(list.groupVersion);
    if (list.resources.empty() || !gv) continue;
    for (const auto& r : list.resources) {
      if (r.name.find('/') != std::string::npos) continue;  // sub-resources
      if (r.verbs.empty() || !r.namespaced) continue;
      bool readable = std::ranges::any_of(r.verbs, [](const std::string& v) { return v == "list" || v == "get"; });
      if (!readable) continue;
      // The core group is the one with an empty name: "v1" gives group "" and version "v1".
      if (gv->group.empty() && r.name == "events") continue;
      out.push_back({gv->group, gv->version, r.name});
    }
  }
  // A failed discovery is not remembered: the next namespace tries again.
  if (preferred && !preferred->error) conn.resourceTypes = out;
  return out;
}

util::Result<std::vector<NodePtr>> fetchResources(const util::ContextPtr& ctx, Connection& conn, const std::string& ns,
                                                  const std::vector<kube::GroupVersionResource>& types) {
  std::vector<NodePtr> out;
  std::deque<std::pair<kube::GroupVersionResource, std::future<util::Result<kube::ListResult>>>> inFlight;
  // Each finished list is taken apart into compact nodes right away, so that
  // at most the lists in flight are held as full documents.
  auto collect = [&] {
    // Taken out of the queue before waiting on the reply, so that the early return on failure
    // leaves no spent future behind.
    auto [type, reply] = std::move(inFlight.front());
    inFlight.pop_front();
    auto result = reply.get();
    // One retry, made synchronously; its result replaces the first, good or bad.
    if (!result && shouldRetryRead(ctx, result.error())) result = conn.client->list(ctx, type, ns);
    if (!result) {
      util::logSafe("Cannot fetch: {}", result.error().message());
      // In the returned nodes a failed list looks just like an empty one; this record keeps them
      // apart.
      conn.failedLists.insert_or_assign({ns, type}, result.error());
      return;
    }
    out.reserve(out.size() + result->items.size());
    for (auto& item : result->items) out.push_back(makeNode(std::move(item)));
  };
  // A sliding window over the types. The oldest request is collected first, so nodes come out in
  // type order however the replies arrive. With 65 types, the last request waits until the first
  // list has been taken apart.
  for (const auto& type : types) {
    // A finished context stops new requests, but those already sent are still collected below.
    if (ctx->done()) break;
    if (inFlight.size() >= kMaxListsInFlight) collect();
    inFlight.emplace_back(type, conn.client->listAsync(ctx, type, ns));
  }
  while (!inFlight.empty()) collect();
  return out;
}

}  // namespace quarnctl::inventory
