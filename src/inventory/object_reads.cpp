/*
 * Reads listed objects through a bounded window of asynchronous requests and picks the connection
 * to read them from. readObjects finds each object's resource with mappingOf, queues the request
 * and takes replies from the front of the queue. clusterFor comes before it and keeps remote
 * connections on the connection they were reached from.
 */
#include "inventory/object_reads.h"

#include <deque>
#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "flux/served_types.h"
#include "inventory/resources.h"
#include "kube/client.h"
#include "kube/discovery.h"
#include "util/json_fields.h"
#include "util/neutralise.h"

namespace quarnctl::inventory {

using nlohmann::json;

namespace {

// Where an object of `apiVersion` and `kind` is read. A Flux object is read at
// the version the cluster serves, whatever version its inventory entry or
// manifest names: the version it was applied at may be gone since.
util::Result<kube::RESTMapping> mappingOf(const util::ContextPtr& ctx, kube::Client& client,
                                          const std::string& apiVersion, const std::string& kind) {
  auto fluxKind = flux::parseFluxKind(kind);
  if (fluxKind && apiVersion.starts_with(std::string(flux::fluxResourceType(*fluxKind).group) + "/")) {
    auto resource = flux::servedResource(ctx, client, *fluxKind);
    if (!resource) return util::fail(resource.error());
    // Filled in without discovery: the served resource already gives group and version, and Flux
    // kinds are namespaced.
    kube::RESTMapping m;
    m.resource = *resource;
    m.kind = {resource->group, resource->version, kind};
    m.namespaced = true;
    return m;
  }
  return client.discovery().mapping(ctx, apiVersion, kind);
}

}  // namespace

std::vector<NodePtr> readObjects(const util::ContextPtr& ctx, Connection& conn, std::vector<ReadRequest> requests) {
  std::vector<NodePtr> out;
  out.reserve(requests.size());
  struct Pending {
    // Points into `requests`, which must not grow or shrink while reads are pending.
    ReadRequest* request;
    // Either the reply or the error is set on queuing. A failed mapping is queued too, so that its
    // object keeps its place.
    std::optional<std::future<util::Result<json>>> reply;
    std::optional<util::Error> error;
    kube::GroupVersionResource resource;
    bool namespaced = false;
  };
  std::deque<Pending> inFlight;
  auto logFailure = [](const ReadRequest& r, const util::Error& err) {
    util::logSafe("Failed to get object {} {}/{} from api: {}", util::stringAt(r.object, {"kind"}), r.ns, r.name,
                  err.message());
  };
  // Waits for the oldest read even when later ones have finished, which keeps request order. The
  // queue must not be empty.
  auto collect = [&] {
    Pending p = std::move(inFlight.front());
    inFlight.pop_front();
    if (p.reply) {
      auto got = p.reply->get();
      // One more attempt, made synchronously; if it fails too, its error is the one logged.
      if (!got && shouldRetryRead(ctx, got.error())) {
        got = conn.client->get(ctx, p.resource, p.namespaced ? p.request->ns : "", p.request->name);
      }
      if (got) {
        p.request->object = std::move(*got);
      } else {
        p.error = got.error();
      }
    }
    if (p.error) logFailure(*p.request, *p.error);
    out.push_back(makeNode(std::move(p.request->object)));
  };
  for (auto& r : requests) {
    // With 64 reads queued, the 65th first waits for the oldest, so the queue does not pass the
    // limit.
    if (inFlight.size() >= kMaxReadsInFlight) collect();
    Pending p{&r, std::nullopt, std::nullopt, {}, false};
    auto mapping =
        mappingOf(ctx, *conn.client, util::stringAt(r.object, {"apiVersion"}), util::stringAt(r.object, {"kind"}));
    if (!mapping) {
      p.error = mapping.error();
    } else {
      p.resource = mapping->resource;
      p.namespaced = mapping->namespaced;
      // A namespace given for a cluster-scoped object is dropped, as its API path has none.
      p.reply = conn.client->getAsync(ctx, p.resource, p.namespaced ? r.ns : "", r.name);
    }
    inFlight.push_back(std::move(p));
  }
  while (!inFlight.empty()) collect();
  return out;
}

util::Result<ConnectionPtr> clusterFor(const util::ContextPtr& ctx, const json& fluxObject, const std::string& ns,
                                       const ConnectionPtr& conn) {
  auto ref = kubeConfigReference(fluxObject);
  if (!ref) return conn;
  // Objects naming the same Secret share one connection, and so the lists
  // read through it.
  std::string key = ns + "/" + ref->secretName + "/" + ref->secretKey;
  if (auto known = conn->remotes.find(key); known != conn->remotes.end()) return known->second;
  // The Secret is read through the caller's connection, from the cluster the Flux object itself
  // was found in.
  auto remote = getRemoteConfig(ctx, *ref, ns, *conn->client);
  if (!remote) return util::fail(remote.error());
  auto connected = connect(std::move(*remote));
  // Only a successful connection is kept, so after a failure the next object naming the Secret
  // tries again.
  if (connected) conn->remotes.emplace(key, *connected);
  return connected;
}

}  // namespace quarnctl::inventory
